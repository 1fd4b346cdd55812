// A lease that processes sharing a database take turns holding. Each holding is a term: a
// document {_id: "<name>#<term>", lease, term, holder, expires} inserted by the holder that takes
// the lease, so that the database's unique "_id" lets exactly one of several takers win a term
// (one insert each, atomic even on servers whose conditional updates are not, such as FerretDB).
// Only a term's holder updates its document (to renew it or give it up). Expiry times come from
// the database server's clock (its "hello" answer) whenever it reports one, so that the
// processes' own clocks play no part; otherwise from this process's clock. Stateless;
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/base/clock/clock.h"
#include "service/base/errors/result.h"
#include "service/store/client.h"

namespace svc::store {

struct LeaseGrant {
  bool held = false;      // granted to the asking holder until `expires`
  std::string holder;     // who holds it now (empty when nobody could be read)
  std::int64_t term = 0;  // the holding's number, rising
  std::chrono::system_clock::time_point expires;  // by the clock named below
  bool server_clock = false;  // expiry reckoned by the database's clock, not ours
};

// Takes the lease `name` for `holder`, or renews it when `holder` holds the current term and its
// time has not run out, for `length` from now. Taking starts a new term: granted when nobody
// held the lease or its time has run out, and no other taker won the term first. When another
// holder has it, `held` is false and `holder`/`expires` say whose and until when. A renewal that
// finds a newer term (its time had run out meanwhile) is not granted. Errors: the driver's (the
// database unreachable, a refusal). `clock`'s wall time stands in for a server that reports none.
[[nodiscard]] errors::Result<LeaseGrant> TakeLease(const Collection& collection,
                                                   std::string_view name, std::string_view holder,
                                                   std::chrono::milliseconds length,
                                                   const clock::Clock& clock = *clock::System());

// Ends the lease `name` now when `holder` has it, so that another may take it at once; does
// nothing otherwise. Errors: the driver's.
[[nodiscard]] errors::Error GiveUpLease(const Collection& collection, std::string_view name,
                                        std::string_view holder);

}  // namespace svc::store
