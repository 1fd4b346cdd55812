// Hop-by-hop header fields belong to one connection and are never passed on by a proxy, in
// either direction. One function removes them from a request or a response head. Pure, works on
// the caller's fields only.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/beast/http/fields.hpp>

namespace svc::proxy {

// Removes Connection and every field it names (its comma-separated tokens, any letter case),
// then Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, TE, Trailer,
// Transfer-Encoding and Upgrade, every occurrence of each.
void RemoveHopByHopHeaders(boost::beast::http::fields& header);

}  // namespace svc::proxy
