// Hop-by-hop header fields belong to one connection and are never passed on by a proxy, in
// either direction. One rule decides which they are; it removes them from a request or a response
// head, or picks the others out of a head without copying it. Pure, works on the caller's fields.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace svc::proxy {

// The hop-by-hop fields of one head: Connection and every field it names (its comma-separated
// tokens, any letter case), Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, TE, Trailer, Transfer-Encoding and Upgrade.
class HopByHop {
 public:
  explicit HopByHop(const boost::beast::http::fields& header);
  // True when a field of this name is hop-by-hop in that head (any letter case).
  [[nodiscard]] bool Contains(std::string_view name) const;

 private:
  std::vector<std::string> named_;  // by Connection
};

// Removes every hop-by-hop field, every occurrence of each.
void RemoveHopByHopHeaders(boost::beast::http::fields& header);

}  // namespace svc::proxy
