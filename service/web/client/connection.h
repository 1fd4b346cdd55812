// One outbound client connection: plain TCP or TLS over TCP, to a host or through an HTTP proxy
// (directly for http targets, tunnelled with CONNECT for https ones). Dial opens one with a
// connect deadline (name resolution and a proxy's tunnel included) and a TLS handshake deadline;
// after that no deadline applies. Header fields beyond 64 KiB in answers are read errors. A
// Connection is used by one coroutine at a time; it is not thread-safe.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/base/errors/result.h"
#include "service/base/wire/bounded_parser.h"
#include "service/web/client/cancellation.h"
#include "service/web/client/url.h"

namespace svc::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct DialOptions {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(10);
};

using RequestMessage = http::request<http::string_body>;
using ResponseParser = wire::BoundedParser<false, http::buffer_body>;

class Connection {
 public:
  explicit Connection(tcp::socket socket) : plain_(std::move(socket)) {
    buffer_.reserve(kReadSize);
  }

  // The read buffer's starting capacity. A read takes as much as the buffer holds free, and no
  // less than 512 bytes: an empty buffer would cost a system call per 512 bytes of an answer.
  // (The buffer grows for a longer head, up to the parser's header limit, and keeps its size.)
  static constexpr std::size_t kReadSize = 16 * 1024;

  // Writing a request: WriteNow lays it out (its head in a buffer the connection keeps) and, on
  // a plain non-blocking socket, sends what the send buffer takes at once; it returns true when
  // nothing is left to write or ec is set. WriteRest then writes the rest. The request stays
  // alive and unchanged until then.
  [[nodiscard]] bool WriteNow(const RequestMessage& request, beast::error_code& ec);
  [[nodiscard]] net::awaitable<void> WriteRest(beast::error_code& ec);
  // A fresh parser for the next answer, kept by the connection (and valid) until the next call
  // or EndAnswer, which frees what it holds.
  [[nodiscard]] ResponseParser& NewAnswer();
  void EndAnswer() { answer_.reset(); }
  // The reading operations on the connection's stream (the TLS stream, or the socket); ec tells
  // the outcome. ReadSome ends with need_buffer when the parser's body buffer is full; it keeps
  // the parser's bounds on chunk lines and the trailer section.
  [[nodiscard]] net::awaitable<void> ReadHeader(ResponseParser& parser, beast::error_code& ec);
  [[nodiscard]] net::awaitable<void> ReadSome(ResponseParser& parser, beast::error_code& ec);
  // ReadSome without a wait, from the bytes already read: true when that decided the outcome
  // (ec included), false when ReadSome must read on.
  [[nodiscard]] bool ReadBuffered(ResponseParser& parser, beast::error_code& ec) {
    return parser.PutBuffered(buffer_, ec);
  }

  [[nodiscard]] tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *plain_; }
  // Bytes read from the connection but not yet parsed.
  [[nodiscard]] beast::flat_buffer& Buffer() { return buffer_; }
  // Closes the socket; errors are ignored.
  void Close();
  // A cheap check of an idle connection: false when the peer has closed it, or has sent bytes
  // nobody asked for.
  [[nodiscard]] bool LooksAlive();
  // Wraps the socket in TLS (before the handshake).
  void StartTLS(net::ssl::context& context);
  [[nodiscard]] net::ssl::stream<tcp::socket>* TLS() { return tls_.get(); }

 private:
  // The request being written: its bytes are head_, body_ and tail_ (chunk framing), of which
  // the first sent_ have gone out.
  [[nodiscard]] std::array<net::const_buffer, 3> RequestBuffers() const;

  std::optional<tcp::socket> plain_;
  std::unique_ptr<net::ssl::stream<tcp::socket>> tls_;
  beast::flat_buffer buffer_;
  std::optional<ResponseParser> answer_;
  std::string head_;
  std::string_view body_;
  std::string_view tail_;
  std::size_t sent_ = 0;
};

// Appends the request line, the header fields and the empty line that ends the head, and the
// size line of the body's chunk when the request is chunked (with a body): the bytes before the
// body. The fields are written by wire::AppendFields.
void AppendRequestHead(std::string& out, const RequestMessage& request);

// Opens a connection to target (scheme http or https; port 80 or 443 when none is given),
// through proxy when one is given, on the calling coroutine's executor. TLS verifies the peer's
// certificate and host name against the system's trust store (TLS 1.2 at least). Errors:
// "dial tcp <addr>: connect: connection refused", "dial tcp: lookup <host>: no such host",
// "dial tcp <addr>: i/o timeout", "net/http: TLS handshake timeout", "tls: <reason>",
// "proxyconnect tcp: <status>" (a proxy that refused the tunnel), and kCanceledText when `cancel`
// (optional) was cancelled.
[[nodiscard]] net::awaitable<errors::Result<std::shared_ptr<Connection>>> Dial(
    const URL& target, const std::optional<URL>& proxy, const DialOptions& options,
    Cancellation* cancel = nullptr);

// The value of a Proxy-Authorization field for the user information of a proxy URL:
// "Basic " and the base64 of the unescaped "user:password".
[[nodiscard]] std::string BasicAuthorization(const URL& proxy);

// The text of a network error in lower case ("connection refused"); "EOF" at the end of stream.
[[nodiscard]] std::string NetErrorText(const beast::error_code& ec);

}  // namespace svc::client
