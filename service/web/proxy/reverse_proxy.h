// ReverseProxy forwards the request of a router::Context to one target URL and relays the
// answer: status, header fields (hop-by-hop ones removed in both directions) added to those the
// handlers already set, the body streamed through a fixed buffer (flushed after each piece when
// the answer declares no length or is an event stream), and trailers. A failure before an answer
// is answered 502 with an empty body and logged as "http: proxy error: <error>" in the standard
// logger form on the standard error stream; so is a failure while reading the body before any of
// it was handed to the caller's writer (the relayed fields are taken back). A later failure throws
// AbortHandler (what was sent stays sent). Immutable after construction; one per request is fine.
#pragma once

#include <stdexcept>

#include "service/web/client/transport.h"
#include "service/web/client/url.h"
#include "service/web/router/context.h"

namespace svc::proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Set in the request's key-value store (to true) when the core service failed the forward: no
// answer could be had from it, or its answer broke off. A caller that left is not its failure.
inline constexpr char kUpstreamFailedKey[] = "service/upstream-failed";

// Thrown when relaying an answer breaks off (the core service or the caller went away).
class AbortHandler : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReverseProxy {
 public:
  // Bytes moved per body piece.
  static constexpr std::size_t kBufferSize = 32 * 1024;

  // target: the scheme, host (with port), path and raw query of every forwarded request.
  explicit ReverseProxy(client::URL target,
                        client::Transport& transport = client::DefaultTransport())
      : target_(std::move(target)), transport_(&transport) {}

  // Forwards c's request: its method and body; its header fields minus the hop-by-hop ones (TE
  // included), the caller's Host (the target's when the caller sent none), X-Forwarded-For with
  // the peer's address appended after ", " to the caller's values (all in one field), and no
  // User-Agent unless the caller sent one. Then relays the answer (see the top of this file).
  net::awaitable<void> ServeHTTP(router::Context& c) const;

 private:
  client::URL target_;
  client::Transport* transport_;
};

// The request to send for c: a copy of c's request with the forwarding rules above applied (the
// request target is left to the transport).
[[nodiscard]] http::request<http::string_body> OutgoingRequest(const router::Context& c,
                                                               const client::URL& target);

}  // namespace svc::proxy
