// The HTTP/1.1 client transport of the reverse proxy: it sends one request over a pooled
// keep-alive connection (or a new one, see Dial) and reads the answer's head; the body is then
// read piece by piece through ClientResponse, whose end gives the connection back to the pool
// when the answer was read whole and the server keeps the connection. A request on a reused
// connection that the server had closed is sent once more on a new connection (idempotent
// methods only). How long the server may take to answer is bounded only by
// response_header_timeout (off by default) and by the caller's Cancellation. Safe for concurrent
// use; each ClientResponse belongs to one coroutine.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/base/errors/result.h"
#include "service/web/client/connection.h"
#include "service/web/client/proxy_env.h"
#include "service/web/client/url.h"

namespace svc::client {

namespace http = beast::http;

struct TransportOptions {
  std::size_t max_idle_connections = 100;  // idle keep-alive connections
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  DialOptions dial;  // connect and TLS deadlines
  // From the request's last byte to the answer's head; 0: none.
  std::chrono::steady_clock::duration response_header_timeout{0};
  const ProxySettings* proxy = &ProxySettingsFromEnvironment();  // null: never a proxy
};

// An answer whose head has been read. Its parser belongs to the connection, which the answer
// holds until it ends: then the connection goes back to the pool when the answer was read whole
// and the server keeps it, and is closed otherwise.
class ClientResponse {
 public:
  using Parser = ResponseParser;

  ClientResponse(std::shared_ptr<Connection> connection, Parser& parser, std::string pool_key,
                 net::any_io_executor executor, const TransportOptions& options);
  ~ClientResponse();
  ClientResponse(ClientResponse&&) noexcept = default;  // leaves the other without a connection
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;
  ClientResponse& operator=(ClientResponse&&) = delete;

  // The status line and the header fields.
  [[nodiscard]] const http::response_header<>& Head() const { return parser_->get().base(); }
  // True once the whole body (and any trailer) has been read.
  [[nodiscard]] bool Done() const { return parser_->is_done(); }
  // True when the answer declared its length (Content-Length) or has no body.
  [[nodiscard]] bool HasLength() const;
  // Reads the next body bytes into data (at most size); 0 bytes is normal (framing only). An
  // error (ec set) makes the connection unusable.
  [[nodiscard]] net::awaitable<std::size_t> ReadSome(char* data, std::size_t size,
                                                     beast::error_code& ec);
  // ReadSome without a wait, from the bytes already read (usually the whole of a short body):
  // true, with the count in n, when that decided the outcome; false when ReadSome must be
  // awaited.
  [[nodiscard]] bool ReadBuffered(char* data, std::size_t size, std::size_t& n,
                                  beast::error_code& ec);
  // The trailer fields that followed a chunked body (once Done()).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Trailers() const;

 private:
  // Points the body at data before a read; after it, the count read and the outcome.
  void LendBody(char* data, std::size_t size);
  std::size_t Received(std::size_t size, beast::error_code& ec);

  std::shared_ptr<Connection> connection_;  // null once moved from
  Parser* parser_;
  std::string pool_key_;
  net::any_io_executor executor_;
  TransportOptions options_;
  std::size_t head_fields_ = 0;  // the number of fields before the body
  bool failed_ = false;
};

class Transport {
 public:
  explicit Transport(TransportOptions options = {}) : options_(options) {}

  // Sends request to url (scheme http or https; path and query of url become the request
  // target) and reads the answer's head, on the caller's executor, skipping informational (1xx)
  // answers. The request is sent as given (its Host field included); a body gets a
  // Content-Length. Errors before an answer: "unsupported protocol scheme \"s\"", "http: no
  // Host in request URL", the errors of Dial, read or write failures ("EOF", "malformed HTTP
  // response ..."), "net/http: timeout awaiting response headers", "net/http: 101 Switching
  // Protocols to a request without Upgrade", and kCanceledText when `cancel` (optional) was
  // cancelled; the connection of a failed or cancelled exchange is closed, never pooled. The caller
  // keeps url, request and cancel alive until the result is ready (cancel also while the body is
  // read); request may be changed (its target and framing fields are set here).
  [[nodiscard]] net::awaitable<errors::Result<ClientResponse>> RoundTrip(
      const URL& url, RequestMessage& request, Cancellation* cancel = nullptr);

 private:
  TransportOptions options_;
};

// The process's transport with the default options; its connections are pooled per execution
// context.
[[nodiscard]] Transport& DefaultTransport();

}  // namespace svc::client
