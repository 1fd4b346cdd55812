/*
 * Opens outbound connections and moves HTTP messages over them. Dial resolves the first hop,
 * connects, asks a proxy for a tunnel if an https target needs one, and then runs the TLS
 * handshake; a timer or the caller's Cancellation interrupts a step by closing the socket, and the
 * step's outcome is then read from their flags. Afterwards a request goes out through WriteNow
 * and, if that leaves bytes over, WriteRest. Answers are read through one buffer that the
 * connection keeps, so bytes read too far are there for the next parse.
 */
#include "service/web/client/connection.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <charconv>
#include <functional>

#include "service/base/text/ascii.h"
#include "service/base/text/base64.h"
#include "service/base/wire/field_lines.h"
#include "service/web/client/deadline.h"

namespace svc::client {
namespace {

using net::use_awaitable;

// The shared client TLS settings: the system's trust store, peer verification, TLS 1.2 at least.
net::ssl::context& ClientTLSContext() {
  // Built once, on the first call, and never deleted, so connections may still use it while the
  // process shuts down.
  static net::ssl::context* context = [] {
    auto* c = new net::ssl::context(net::ssl::context::tls_client);
    c->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                   net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                   net::ssl::context::no_tlsv1_1);
    boost::system::error_code ignored;
    // A failure here only leaves the trust store without certificates; with verify_peer set,
    // handshakes then fail instead of going unverified.
    c->set_default_verify_paths(ignored);
    c->set_verify_mode(net::ssl::verify_peer);
    return c;
  }();
  return *context;
}

std::string HostPort(const URL& url, const char* default_port) {
  std::string port = url.Port();
  if (port.empty()) port = default_port;
  const std::string host = url.Hostname();
  // A colon in the host means an IPv6 address, which needs brackets to set it apart from the port:
  // "::1" with default "80" gives "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// Records the endpoint that async_connect tries (for the error text).
struct ConnectCondition {
  // Points at a string of the caller, which must live until the connect ends.
  std::string* tried;
  bool operator()(const beast::error_code&, const tcp::endpoint& next) const {
    *tried = EndpointText(next);
    // True lets the attempt go ahead; after a failure, `tried` names the last endpoint attempted.
    return true;
  }
};

// Asks an HTTP proxy for a tunnel to host_port.
net::awaitable<errors::Error> Tunnel(Connection& conn, const URL& proxy,
                                     const std::string& host_port) {
  std::string request = "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n";
  if (proxy.has_user_info) request += "Proxy-Authorization: " + BasicAuthorization(proxy) + "\r\n";
  request += "\r\n";
  beast::error_code ec;
  co_await net::async_write(conn.Socket(), net::buffer(request),
                            net::redirect_error(use_awaitable, ec));
  if (ec) co_return errors::Plain("proxyconnect tcp: " + NetErrorText(ec));
  wire::BoundedParser<false, http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  co_await http::async_read_header(conn.Socket(), conn.Buffer(), parser,
                                   net::redirect_error(use_awaitable, ec));
  if (ec) co_return errors::Plain("proxyconnect tcp: " + NetErrorText(ec));
  // Only 200 opens the tunnel; other statuses, 2xx included, count as a refusal.
  if (parser.get().result_int() != 200) {
    const auto reason = parser.get().reason();
    co_return errors::Plain(reason.empty() ? "unknown status code"
                                           : std::string(reason.data(), reason.size()));
  }
  // In TLS the client speaks first, so bytes read past the proxy's head are not part of the
  // handshake. They are dropped, or they would be parsed as the start of the first answer.
  conn.Buffer().consume(conn.Buffer().size());
  co_return nullptr;
}

net::awaitable<errors::Error> Handshake(const std::shared_ptr<Connection>& conn,
                                        const std::string& host, const DialOptions& options) {
  conn->StartTLS(ClientTLSContext());
  net::ssl::stream<tcp::socket>* tls = conn->TLS();
  boost::system::error_code address_ec;
  net::ip::make_address(host, address_ec);
  if (address_ec) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());  // SNI for names
  // Checks the certificate against the host asked for, which with a proxy is still the target and
  // not the proxy.
  tls->set_verify_callback(net::ssl::host_name_verification(host));
  beast::error_code ec;
  // (co_await stays out of expressions with other temporaries: g++ 12.2 may destroy them twice.)
  const net::any_io_executor executor = co_await net::this_coro::executor;
  Deadline deadline(executor, options.tls_handshake_timeout, [conn] { conn->Close(); });
  co_await tls->async_handshake(net::ssl::stream_base::client,
                                net::redirect_error(use_awaitable, ec));
  deadline.Finish();
  // Asked before ec, because the timer works by closing the socket and so makes the handshake fail
  // with an error of its own.
  if (deadline.TimedOut()) co_return errors::Plain("net/http: TLS handshake timeout");
  if (ec) co_return errors::Plain("tls: " + NetErrorText(ec));
  co_return nullptr;
}

}  // namespace

std::string BasicAuthorization(const URL& proxy) {
  std::string user_info;
  // User information with a malformed escape is used as written. Otherwise "user:p%40ss" is
  // encoded as "user:p@ss".
  if (!text::PercentDecode(proxy.user_info, false, &user_info)) user_info = proxy.user_info;
  return "Basic " + text::Base64Encode(user_info);
}

std::string NetErrorText(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream) return "EOF";
  // The stream ended inside a message, as opposed to the clean end between messages above.
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again) {
    return "no such host";
  }
  std::string text = ec.message();
  if (!text.empty()) text[0] = text::ToLowerAscii(text[0]);
  return text;
}

void AppendRequestHead(std::string& out, const RequestMessage& request) {
  const auto method = request.method_string();
  const auto target = request.target();
  out.append(method.data(), method.size()).append(1, ' ').append(target.data(), target.size());
  // The version is held as major * 10 + minor, so 11 is written as "1.1".
  out.append(" HTTP/").append(1, static_cast<char>('0' + request.version() / 10 % 10));
  out.append(1, '.').append(1, static_cast<char>('0' + request.version() % 10)).append("\r\n");
  wire::AppendFields(out, request.base());
  out.append("\r\n");
  // The whole body travels as one chunk, with its size in hexadecimal: 26 bytes give "1a". An
  // empty body gets no size line, since a chunk of size 0 would end the message.
  if (request.chunked() && !request.body().empty()) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, request.body().size(), 16).ptr;
    out.append(digits, end).append("\r\n");
  }
}

// These are views, not copies: they hold while head_ is unchanged and the request given to
// WriteNow is alive.
std::array<net::const_buffer, 3> Connection::RequestBuffers() const {
  return {net::buffer(head_), net::buffer(body_.data(), body_.size()),
          net::buffer(tail_.data(), tail_.size())};
}

bool Connection::WriteNow(const RequestMessage& request, beast::error_code& ec) {
  head_.clear();
  AppendRequestHead(head_, request);
  body_ = request.body();
  // The tail ends the chunk and then the message. For the body "hello" the head ends in "5\r\n"
  // and the tail is "\r\n0\r\n\r\n"; without a body the last chunk alone is enough.
  tail_ = !request.chunked() ? std::string_view() : body_.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
  sent_ = 0;
  // A request usually fits the send buffer: on a non-blocking socket it goes out here, in one
  // system call, without an operation on the loop.
  if (tls_ || !plain_->non_blocking()) return false;
  sent_ = plain_->write_some(RequestBuffers(), ec);
  // A full send buffer is not a failure: the error is cleared and sent_ stays 0, which leaves the
  // whole request to WriteRest.
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  return ec || sent_ == head_.size() + body_.size() + tail_.size();
}

net::awaitable<void> Connection::WriteRest(beast::error_code& ec) {
  beast::buffers_suffix<std::array<net::const_buffer, 3>> rest(RequestBuffers());
  // Skips what has gone out, across buffer borders: with a head of 100 bytes and sent_ at 120,
  // writing resumes at byte 20 of the body. Over TLS sent_ is 0 and everything is written here.
  rest.consume(sent_);
  if (tls_) {
    co_await net::async_write(*tls_, rest, net::redirect_error(use_awaitable, ec));
  } else {
    co_await net::async_write(*plain_, rest, net::redirect_error(use_awaitable, ec));
  }
}

net::awaitable<void> Connection::ReadHeader(ResponseParser& parser, beast::error_code& ec) {
  // Bytes left from an earlier read are parsed first; if they already hold the whole head, waiting
  // on the socket could block for data that never comes.
  if (parser.PutBuffered(buffer_, ec) && (ec || parser.is_header_done())) co_return;
  if (tls_) {
    co_await http::async_read_header(*tls_, buffer_, parser,
                                     net::redirect_error(use_awaitable, ec));
  } else {
    co_await http::async_read_header(*plain_, buffer_, parser,
                                     net::redirect_error(use_awaitable, ec));
  }
}

// A parser handles one message, so the previous one is destroyed and references to it end here.
ResponseParser& Connection::NewAnswer() { return answer_.emplace(); }

net::awaitable<void> Connection::ReadSome(ResponseParser& parser, beast::error_code& ec) {
  if (tls_) {
    co_await parser.ReadSome(*tls_, buffer_, ec);
  } else {
    co_await parser.ReadSome(*plain_, buffer_, ec);
  }
}

void Connection::Close() {
  boost::system::error_code ignored;
  // Works on the TCP socket under TLS too, so no TLS closing message is sent.
  Socket().shutdown(tcp::socket::shutdown_both, ignored);
  Socket().close(ignored);
}

bool Connection::LooksAlive() {
  if (!Socket().is_open()) return false;
  char byte;
  // Peeks without waiting and without taking the byte. A result of 0 means the peer closed, 1
  // means unrequested data, and only "would block" means an idle, open connection.
  const ssize_t n = ::recv(Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Connection::StartTLS(net::ssl::context& context) {
  // The socket moves into the TLS stream, and from then on Socket() returns the one inside it.
  // Call this once, while plain_ still holds the socket.
  tls_ = std::make_unique<net::ssl::stream<tcp::socket>>(std::move(*plain_), context);
  plain_.reset();
}

net::awaitable<errors::Result<std::shared_ptr<Connection>>> Dial(const URL& target,
                                                                 const std::optional<URL>& proxy,
                                                                 const DialOptions& options,
                                                                 Cancellation* cancel) {
  const auto canceled = [] { return errors::Plain(kCanceledText); };
  // A Cancel that came earlier found no closer to run, so its flag has to be checked before
  // starting.
  if (cancel != nullptr && cancel->Cancelled()) co_return canceled();
  const bool https = target.scheme == "https";
  const URL& first_hop = proxy ? *proxy : target;
  // The default port belongs to the first hop: for an https target behind a proxy without a port
  // this is 80, while the tunnel below asks for 443.
  const std::string address = HostPort(first_hop, https && !proxy ? "443" : "80");
  const std::string error_prefix = proxy ? "proxyconnect tcp: " : "";
  auto executor = co_await net::this_coro::executor;

  // Name resolution and connecting share one deadline.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto conn = std::make_shared<Connection>(tcp::socket(executor));
  beast::error_code ec;
  std::string port = first_hop.Port();
  if (port.empty()) port = https && !proxy ? "443" : "80";
  // Holds shared ownership of the resolver and the connection, so it can still run after this
  // coroutine has returned.
  const auto close = [resolver, conn] {
    resolver->cancel();
    conn->Close();
  };
  Deadline deadline(executor, options.connect_timeout, close);
  // Stays installed through the tunnel and the handshake; it looks the socket up when it runs, so
  // it also works once TLS has taken the socket over.
  if (cancel != nullptr) cancel->SetCloser(close);
  const std::string hostname = first_hop.Hostname();
  tcp::resolver::results_type endpoints =
      co_await resolver->async_resolve(hostname, port, net::redirect_error(use_awaitable, ec));
  // Cancellation is asked about first, then the deadline, then ec: both of the former make the
  // operation fail, and ec alone would hide the reason.
  if (cancel != nullptr && cancel->Cancelled()) co_return canceled();
  if (deadline.TimedOut()) {
    co_return errors::Plain(error_prefix + "dial tcp " + address + ": i/o timeout");
  }
  if (ec) {
    co_return errors::Plain(error_prefix + "dial tcp: lookup " + hostname + ": " +
                            NetErrorText(ec));
  }
  // Starts as the address asked for, so the error text has one even if no endpoint is attempted.
  std::string tried = address;
  co_await net::async_connect(conn->Socket(), endpoints, ConnectCondition{&tried},
                              net::redirect_error(use_awaitable, ec));
  if (cancel != nullptr && cancel->Cancelled()) co_return canceled();
  if (deadline.TimedOut()) {
    co_return errors::Plain(error_prefix + "dial tcp " + tried + ": i/o timeout");
  }
  if (ec) {
    co_return errors::Plain(error_prefix + "dial tcp " + tried + ": connect: " + NetErrorText(ec));
  }
  // Sends small writes at once instead of holding them back for an acknowledgement. The ec of this
  // and the next option is not examined; a socket left blocking just has its requests written by
  // WriteRest.
  conn->Socket().set_option(tcp::no_delay(true), ec);
  // Non-blocking, so that Write sends what the send buffer takes without waiting.
  conn->Socket().non_blocking(true, ec);

  if (https && proxy) {
    const std::string tunnel_to = HostPort(target, "443");
    errors::Error err = co_await Tunnel(*conn, *proxy, tunnel_to);
    if (cancel != nullptr && cancel->Cancelled()) co_return canceled();
    if (deadline.TimedOut()) {
      co_return errors::Plain("proxyconnect tcp: i/o timeout");
    }
    if (err != nullptr) {
      // Closed explicitly, because the closer kept by `cancel` still shares the connection and
      // would hold the socket open.
      conn->Close();
      co_return err;
    }
  }
  // The connect deadline ends here, tunnel included; the handshake starts its own.
  deadline.Finish();
  if (https) {
    const std::string server_name = target.Hostname();
    errors::Error err = co_await Handshake(conn, server_name, options);
    if (cancel != nullptr && cancel->Cancelled()) co_return canceled();
    if (err != nullptr) {
      conn->Close();
      co_return err;
    }
  }
  co_return conn;
}

}  // namespace svc::client
