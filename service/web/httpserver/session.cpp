#include "service/web/httpserver/session.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "service/base/buffers/spare_buffers.h"
#include "service/base/wire/bounded_parser.h"
#include "service/logger/logger.h"
#include "service/web/httpserver/caller_watch.h"
#include "service/web/httpserver/conn_writer.h"
#include "service/web/httpserver/request_head.h"
#include "service/web/router/string_view.h"
#include "service/web/router/target.h"

namespace svc::httpserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

constexpr std::size_t kHeaderLimit = 1 << 20;  // request head, and trailer section: 1 MiB
constexpr std::size_t kReadSize = 4096;        // bytes asked for per read
// A waiting connection's first read: an API client's request head fits (a browser's is read on),
// and a thousand idle connections hold a quarter MiB for it.
constexpr std::size_t kFirstReadSize = 256;
constexpr std::size_t kIdleBufferLimit = 1 << 16;  // a waiting connection keeps at most this
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;

// The text form of the peer's IP address; IPv4 clients of a dual-stack socket appear as IPv4.
std::string PeerIP(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  net::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The answer to a request that cannot be served, written before closing: "<code> <text>".
std::string ErrorAnswer(std::string_view status_text) {
  std::string out = "HTTP/1.1 ";
  out.append(status_text);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(status_text);
  return out;
}

// True when the first line of `data` ends in a well-formed "HTTP/d.d" (then a version the
// parser refused is one it does not speak, not a malformed one).
bool EndsWithHTTPVersion(std::string_view data) {
  std::size_t end = data.find("\r\n");
  if (end == std::string_view::npos || end < 8) return false;
  std::string_view version = data.substr(end - 8, 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

// The answer for a failed read, or empty when the connection simply ended. `data` holds the
// bytes of the request that were not consumed.
std::string_view StatusForReadError(const beast::error_code& ec, std::string_view data) {
  if (ec == beast::http::error::header_limit) return "431 Request Header Fields Too Large";
  if (ec == beast::http::error::bad_version && EndsWithHTTPVersion(data)) {
    return "505 HTTP Version Not Supported";
  }
  if (ec == beast::http::error::body_limit) return "413 Request Entity Too Large";
  if (ec.category() == make_error_code(beast::http::error::bad_target).category()) {
    if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message) {
      return {};
    }
    return "400 Bad Request";
  }
  return {};  // socket errors: the client went away or the connection was closed
}

// Beast may throw from inside the parser (an allocation failure, say): that ends the request as
// a bad one, with a head too large when it was a length that failed.
beast::error_code ParserFault(const std::exception& fault) {
  if (dynamic_cast<const std::length_error*>(&fault) != nullptr) {
    return beast::http::error::header_limit;
  }
  return beast::http::error::bad_value;
}

template <class Stream>
constexpr bool kIsTLS = !std::is_same_v<Stream, tcp::socket>;

using RequestParser = wire::BoundedParser<true, beast::http::string_body>;

template <class Stream>
class Session final : public SessionBase {
 public:
  template <class... Args>
  Session(SessionRegistry& registry, ServerShared& shared, std::string peer_ip, Args&&... args)
      : SessionBase(registry),
        stream_(std::forward<Args>(args)...),
        shared_(shared),
        peer_ip_(std::move(peer_ip)),
        watch_(stream_, buffer_) {
    registry.Add(this);
  }

  ~Session() override {
    registry().Remove(this);
    shared_.open.fetch_sub(1, std::memory_order_relaxed);
  }

  net::awaitable<void> Run() {
    if constexpr (kIsTLS<Stream>) {
      beast::error_code ec;
      deadline().Set(shared_.timeouts.tls_handshake);
      co_await stream_.async_handshake(ssl::stream_base::server,
                                       net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        CloseSocket();
        co_return;
      }
    }
    const bool polite = co_await Serve();
    co_await EndWatch();
    if (polite) {
      co_await CloseGracefully();
    } else {
      CloseSocket();
    }
  }

 private:
  tcp::socket& Socket() {
    if constexpr (kIsTLS<Stream>) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  std::string_view BufferText() const {
    auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  void CloseSocket() override {
    boost::system::error_code ignored;
    Socket().close(ignored);
  }

  // Ends the connection with a reset: for an answer whose end the client could not tell otherwise.
  void ResetSocket() {
    boost::system::error_code ignored;
    Socket().set_option(net::socket_base::linger(true, 0), ignored);
    CloseSocket();
  }

  // A waiting connection reads the first bytes of its next request without holding a read
  // buffer while none arrive: they land in a small buffer of the request loop's own and are
  // copied into the read buffer, which is lent to the loop meanwhile (a TLS stream may hold
  // decrypted bytes of its own, so it reads as usual). Asking for the bytes straight away,
  // instead of waiting for readiness first, spares the poller a change per request; a longer
  // request is read on from the socket as usual.
  void LendReadBuffer() { buffers::SpareBuffers<beast::flat_buffer>::Give(buffer_); }
  void TakeFirstBytes(const char* data, std::size_t n) {
    buffer_ = buffers::SpareBuffers<beast::flat_buffer>::Take();
    net::buffer_copy(buffer_.prepare(n), net::buffer(data, n));
  }

  void SkipEmptyLines() {
    const std::string_view text = BufferText();
    const std::size_t start = text.find_first_not_of("\r\n");
    buffer_.consume(start == std::string_view::npos ? text.size() : start);
  }

  // Parses the bytes read so far, which usually hold the whole head, without reading. True when
  // that gave the outcome in ec: a complete head or a bad request; false when more must be read.
  bool ParseHeadRead(RequestParser& parser, beast::error_code& ec) {
    try {
      if (!parser.PutBuffered(buffer_, ec)) return false;
    } catch (const std::exception& e) {
      ec = ParserFault(e);
    }
    return ec || parser.is_header_done();
  }

  // Reads into the parser until the header is complete (header == true) or the whole message
  // is; each wait has its deadline: the header as a whole, the body per piece.
  net::awaitable<void> Read(RequestParser& parser, bool header, beast::error_code& ec) {
    try {
      if (header) {
        co_await beast::http::async_read_header(stream_, buffer_, parser,
                                                net::redirect_error(net::use_awaitable, ec));
        co_return;
      }
      while (!parser.is_done() && !ec) {
        deadline().Set(shared_.timeouts.body_read);
        co_await parser.ReadSome(stream_, buffer_, ec);
      }
    } catch (const std::exception& e) {
      ec = ParserFault(e);
    }
  }

  // The request loop. True when the connection should be closed politely (our decision, after
  // an answer), false when it already broke or the client left.
  net::awaitable<bool> Serve() {
    const Timeouts& timeouts = shared_.timeouts;
    ConnWriter<Stream> writer(stream_, shared_.shutting_down, deadline(), timeouts.write, &watch_);
    beast::error_code ec;
    // A new connection's first request has the header time from the accept on.
    deadline().Set(timeouts.read_header);
    bool fresh = true;
    std::array<char, kFirstReadSize> first;  // see LendReadBuffer
    for (;;) {
      // (During a graceful shutdown the server closes a waiting connection once it has waited
      // Server::kDrainIdleGrace: the client whose last answer promised keep-alive may still be
      // sending its next request, which is then answered with Connection: close.)
      set_state(State::kWaiting);
      if (buffer_.size() == 0) {
        if (!fresh) deadline().Set(timeouts.idle);
        std::size_t n = 0;
        if constexpr (kIsTLS<Stream>) {
          if (buffer_.capacity() > kIdleBufferLimit) buffer_.shrink_to_fit();
          n = co_await stream_.async_read_some(buffer_.prepare(kReadSize),
                                               net::redirect_error(net::use_awaitable, ec));
        } else {
          writer.LendBuffer();
          parser_.reset();  // the last request's fields
          LendReadBuffer();
          n = co_await stream_.async_read_some(net::buffer(first),
                                               net::redirect_error(net::use_awaitable, ec));
          if (ec) co_return false;  // the connection ends: the read buffer stays with the loop
          TakeFirstBytes(first.data(), n);
        }
        if (ec) co_return false;
        buffer_.commit(n);
        if (!fresh) deadline().Set(timeouts.read_header);
      } else if (!fresh) {
        deadline().Set(timeouts.read_header);  // a pipelined request: its bytes are here
      }
      // Empty lines before a request line are ignored (RFC 9112 §2.2): some clients end a body
      // with one more CRLF.
      SkipEmptyLines();
      if (buffer_.size() == 0) continue;
      fresh = false;
      set_state(State::kServing);

      // The parser's own storage is the session's, taken afresh for each request.
      RequestParser& parser = parser_.emplace();
      parser.header_limit(kHeaderLimit);
      parser.trailer_limit(kHeaderLimit);
      if (!ParseHeadRead(parser, ec)) co_await Read(parser, /*header=*/true, ec);
      if (ec) co_return co_await Reject(StatusForReadError(ec, BufferText()));
      if (std::string_view refusal = RequestHeadRefusal(parser.get()); !refusal.empty()) {
        co_return co_await Reject(refusal);
      }
      if (!parser.is_done()) {
        if (parser.get().version() >= 11 &&
            beast::iequals(parser.get()[beast::http::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          deadline().Set(timeouts.write);
          co_await net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                                    net::redirect_error(net::use_awaitable, ec));
          if (ec) co_return false;
        }
        co_await Read(parser, /*header=*/false, ec);
        if (ec) co_return co_await Reject(StatusForReadError(ec, {}));
      }
      deadline().Clear();  // the handler's time is its own

      router::Request& request = parser.get();
      std::string path;
      if (!router::PathFromTarget(router::ToStd(request.target()), &path)) {
        co_return co_await Reject("400 Bad Request");
      }
      writer.Reset(request.version(), request.method() == beast::http::verb::head,
                   request.keep_alive());
      router::Context c(request, writer, peer_ip_, std::move(path));
      bool escaped = false;
      try {
        co_await shared_.engine->Serve(c);
      } catch (const std::exception& e) {
        logger::Errorf("http: panic serving {}: {}", peer_ip_, e.what());
        escaped = true;
      } catch (...) {
        logger::Errorf("http: panic serving {}: unknown exception", peer_ip_);
        escaped = true;
      }
      if (escaped) co_return false;  // the answer may be half sent: only closing is safe
      watch_.Stop();                 // the request's watch ends with its handler
      if (watch_.Pending()) co_await watch_.Settle();
      bool keep_alive = false;
      if (!writer.FinishNow(keep_alive)) keep_alive = co_await writer.Finish();
      if (writer.NeedsReset()) {
        ResetSocket();
        co_return false;
      }
      if (!keep_alive || watch_.CallerLeft()) co_return !writer.Failed();
    }
  }

  // Ends the caller watch of the request that ran: after it, the stream and the read buffer (with
  // whatever the watch read into it) are the session's again.
  net::awaitable<void> EndWatch() {
    watch_.Stop();
    if (watch_.Pending()) co_await watch_.Settle();
  }

  // Writes the error answer (when there is one) and asks for a polite close.
  net::awaitable<bool> Reject(std::string_view status_text) {
    if (status_text.empty()) co_return false;
    std::string answer = ErrorAnswer(status_text);
    beast::error_code ec;
    deadline().Set(shared_.timeouts.write);
    co_await net::async_write(stream_, net::buffer(answer),
                              net::redirect_error(net::use_awaitable, ec));
    co_return !ec;
  }

  // Ends the connection after our last answer without losing it: a TLS close_notify, then our
  // half of TCP, then reading (and dropping) what the client still sends until it closes, for
  // at most kLingerTime, so that unread bytes do not turn the close into a reset that would
  // destroy the answer in flight. The connection counts as waiting meanwhile.
  net::awaitable<void> CloseGracefully() {
    set_state(State::kWaiting);
    deadline().Clear();  // bounded by the linger timer below
    net::steady_timer timer(stream_.get_executor());
    timer.expires_after(kLingerTime);
    std::weak_ptr<SessionBase> weak = weak_from_this();
    timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) static_cast<Session*>(self.get())->CloseSocket();
    });
    beast::error_code ec;
    if constexpr (kIsTLS<Stream>) {
      // Sends close_notify and waits for the client's; the timer bounds the wait.
      co_await stream_.async_shutdown(net::redirect_error(net::use_awaitable, ec));
    }
    if (Socket().is_open()) {
      Socket().shutdown(tcp::socket::shutdown_send, ec);
      char sink[4096];
      std::size_t drained = 0;
      while (!ec && drained < kLingerBytes) {
        drained += co_await Socket().async_read_some(net::buffer(sink),
                                                     net::redirect_error(net::use_awaitable, ec));
      }
    }
    timer.cancel();
    CloseSocket();
  }

  Stream stream_;
  ServerShared& shared_;
  std::string peer_ip_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  CallerWatch<Stream> watch_;  // reads into buffer_ while a handler watches the caller
};

template <class Stream>
void Spawn(std::shared_ptr<Session<Stream>> session, const net::any_io_executor& loop) {
  net::co_spawn(
      loop, [session]() -> net::awaitable<void> { co_await session->Run(); },
      [](std::exception_ptr failure) {
        // Run handles every expected failure; anything else only ends this connection.
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          logger::Errorf("http: connection ended by an error: {}", e.what());
        } catch (...) {
        }
      });
}

}  // namespace

void StartSession(tcp::socket socket, ServerShared& shared, SessionRegistry& registry,
                  ssl::context* tls) {
  std::string peer_ip = PeerIP(socket);
  const net::any_io_executor loop = socket.get_executor();
  shared.open.fetch_add(1, std::memory_order_relaxed);
  if (tls == nullptr) {
    // Non-blocking, so that an answer that fits the send buffer is written without waiting.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    Spawn(std::make_shared<Session<tcp::socket>>(registry, shared, std::move(peer_ip),
                                                 std::move(socket)),
          loop);
  } else {
    Spawn(std::make_shared<Session<ssl::stream<tcp::socket>>>(registry, shared, std::move(peer_ip),
                                                              std::move(socket), *tls),
          loop);
  }
}

}  // namespace svc::httpserver
