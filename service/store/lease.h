// A lease that processes sharing a database take turns holding: one document per lease in a
// collection of their choice ({_id: name, holder, expires}), taken, renewed and given up with one
// conditional update each, so at most one holder is granted at a time. Expiry times come from the
// database server's clock (its "hello" answer) whenever it reports one, so that the processes'
// own clocks play no part; otherwise from this process's clock. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/base/errors/result.h"
#include "service/store/client.h"

namespace svc::store {

struct LeaseGrant {
  bool held = false;   // granted to the asking holder until `expires`
  std::string holder;  // who holds it now (empty when nobody could be read)
  std::chrono::system_clock::time_point expires;  // by the clock named below
  bool server_clock = false;  // expiry reckoned by the database's clock, not ours
};

// Takes the lease `name` for `holder`, or renews it when `holder` has it, for `length` from now:
// granted when nobody holds it, when its time has run out, or when `holder` holds it already.
// When another holder has it, `held` is false and `holder`/`expires` say whose and until when.
// Errors: the driver's (the database unreachable, a refusal).
[[nodiscard]] errors::Result<LeaseGrant> TakeLease(const Collection& collection,
                                                   std::string_view name,
                                                   std::string_view holder,
                                                   std::chrono::milliseconds length);

// Ends the lease `name` now when `holder` has it, so that another may take it at once; does
// nothing otherwise. Errors: the driver's.
[[nodiscard]] errors::Error GiveUpLease(const Collection& collection, std::string_view name,
                                        std::string_view holder);

}  // namespace svc::store
