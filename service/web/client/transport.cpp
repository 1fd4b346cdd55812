/*
 * Sends one HTTP request and returns its answer with the body still unread. RoundTrip builds the
 * request target, takes a pooled connection or dials one, and has SendAndReadHead write the
 * request and read the head under an optional deadline. The connection then belongs to the
 * ClientResponse, whose caller pulls the body piece by piece; its destructor returns the
 * connection to the pool or closes it. Cancellation and timeout both work by closing the
 * connection, which ends the pending operation with an error, so RoundTrip checks for them before
 * it looks at that error.
 */
#include "service/web/client/transport.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>
#include <limits>

#include "service/base/format/format.h"
#include "service/web/client/connection_pool.h"
#include "service/web/client/deadline.h"

namespace svc::client {
namespace {

using net::use_awaitable;

// The largest answer head that is read.
constexpr std::uint32_t kMaxHeaderBytes = 10 << 20;
// The largest trailer section of an answer: like a head of the server's own.
constexpr std::uint32_t kMaxTrailerBytes = 1 << 20;

// Methods that may be sent twice without changing the outcome; RoundTrip resends only these. POST,
// PATCH and methods that Beast doesn't know fall to the default and are not repeated.
bool Idempotent(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

// The parser of the next answer, on the connection.
ClientResponse::Parser& NewParser(Connection& connection, bool head_request) {
  ClientResponse::Parser& parser = connection.NewAnswer();
  // Beast's default limit would make large answers fail; here the caller reads the body in pieces,
  // so its size needs no bound.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(kMaxHeaderBytes);
  parser.trailer_limit(kMaxTrailerBytes);
  if (head_request) parser.skip(true);  // an answer to HEAD has no body
  return parser;
}

// The outcome of one attempt. The parser stays null when the write fails, so it may be used only
// when ec is clear.
struct Exchange {
  ClientResponse::Parser* parser = nullptr;
  beast::error_code ec;
  bool got_some = false;  // some bytes of an answer arrived
  bool switched = false;  // the server answered 101 Switching Protocols
};

// Writes the request and reads the head of its answer, skipping informational (1xx) answers,
// however many come (each is bounded like any head). A 101 ends the exchange: the request asked
// for no other protocol (Upgrade is hop-by-hop, never forwarded), and the bytes after a 101 are
// not HTTP.
net::awaitable<Exchange> SendAndReadHead(Connection& connection, RequestMessage& request,
                                         bool head_request) {
  Exchange exchange;
  // WriteNow returns false when part of the request is left, and WriteRest goes on from there. If
  // either leaves an error, the loop below is not entered.
  if (!connection.WriteNow(request, exchange.ec)) co_await connection.WriteRest(exchange.ec);
  while (!exchange.ec) {
    // A parser reads a single message, so each informational answer needs a new one after it. With
    // 103 followed by 200, the first pass loops and the second one breaks.
    exchange.parser = &NewParser(connection, head_request);
    co_await connection.ReadHeader(*exchange.parser, exchange.ec);
    // Kept across passes: once a 100 has arrived, a later failure must still count as an answer
    // begun, which rules out a resend.
    exchange.got_some = exchange.got_some || exchange.parser->got_some();
    if (exchange.ec) break;
    const unsigned status = exchange.parser->get().result_int();
    exchange.switched = status == 101;
    if (status / 100 != 1 || exchange.switched) break;
  }
  co_return exchange;
}

std::string ReadErrorText(const beast::error_code& ec) {
  if (ec == http::error::header_limit) {
    return "net/http: server response headers exceeded " + std::to_string(kMaxHeaderBytes) +
           " bytes; aborted";
  }
  static const beast::error_category& kHttpErrors =
      beast::error_code(http::error::end_of_stream).category();
  // The end of the stream and a cut-off message are HTTP errors to Beast, but they mean that the
  // connection ended, not that the bytes were malformed, so they get the network wording.
  if (ec.category() == kHttpErrors && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return "malformed HTTP response: " + ec.message();
  }
  return NetErrorText(ec);
}

}  // namespace

// The parser lives on the connection, so holding connection_ keeps parser_ valid. The fields are
// counted here, before any body is read, so that Trailers can tell later ones apart.
ClientResponse::ClientResponse(std::shared_ptr<Connection> connection, Parser& parser,
                               std::string pool_key, net::any_io_executor executor,
                               const TransportOptions& options)
    : connection_(std::move(connection)),
      parser_(&parser),
      pool_key_(std::move(pool_key)),
      executor_(std::move(executor)),
      options_(options),
      head_fields_(
          static_cast<std::size_t>(std::distance(parser_->get().begin(), parser_->get().end()))) {}

// A moved-from response has no connection and does nothing here. Reuse needs a fully read answer,
// keep-alive, an open socket and an empty buffer, because leftover bytes would be taken for the
// start of the next answer. A body dropped halfway therefore costs the connection. The test must
// come before EndAnswer, since it reads the parser.
ClientResponse::~ClientResponse() {
  if (connection_ == nullptr) return;
  const bool reusable = !failed_ && parser_->is_done() && parser_->get().keep_alive() &&
                        connection_->Buffer().size() == 0 && connection_->Socket().is_open();
  connection_->EndAnswer();  // an idle connection keeps no answer's fields
  if (reusable) {
    ConnectionPool::For(executor_).Put(std::move(pool_key_), std::move(connection_), executor_,
                                       options_.max_idle_connections, options_.idle_timeout);
  } else {
    connection_->Close();
  }
}

// A parser that is already done counts as having a known length, as after an answer to HEAD. A
// chunked body gives false until it has been read to its end.
bool ClientResponse::HasLength() const {
  return parser_->content_length().has_value() || parser_->is_done();
}

// The parser writes straight into the caller's memory, which must stay valid until the read ends.
// It moves data forward and lowers size as it fills the piece.
void ClientResponse::LendBody(char* data, std::size_t size) {
  auto& body = parser_->get().body();
  body.data = data;
  body.size = size;
}

std::size_t ClientResponse::Received(std::size_t size, beast::error_code& ec) {
  if (ec == http::error::need_buffer) ec = {};  // the buffer is full: a normal end of a piece
  // Remembered for the destructor, which then closes the connection instead of pooling it.
  if (ec) failed_ = true;
  // What the parser left of size is the unused room: with 4096 bytes lent and 1000 left, 3096 were
  // received.
  return size - parser_->get().body().size;
}

net::awaitable<std::size_t> ClientResponse::ReadSome(char* data, std::size_t size,
                                                     beast::error_code& ec) {
  ec = {};
  LendBody(data, size);
  co_await connection_->ReadSome(*parser_, ec);
  co_return Received(size, ec);
}

bool ClientResponse::ReadBuffered(char* data, std::size_t size, std::size_t& n,
                                  beast::error_code& ec) {
  ec = {};
  LendBody(data, size);
  // On false, n is not set, so the caller must not use it.
  if (!connection_->ReadBuffered(*parser_, ec)) return false;
  n = Received(size, ec);
  return true;
}

// Skips as many fields as the head had and copies the rest. The list is empty until the body has
// been read to its end, because the trailer section follows it.
std::vector<std::pair<std::string, std::string>> ClientResponse::Trailers() const {
  std::vector<std::pair<std::string, std::string>> trailers;
  auto it = parser_->get().begin();
  std::advance(it, static_cast<std::ptrdiff_t>(head_fields_));
  for (; it != parser_->get().end(); ++it) {
    trailers.emplace_back(std::string(it->name_string()), std::string(it->value()));
  }
  return trailers;
}

// g++ 12 takes the frame's allocation, inlined from Asio's recycling allocator (a plain
// ::operator new), and its class-specific delete for a mismatched pair; they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<errors::Result<ClientResponse>> Transport::RoundTrip(const URL& url,
                                                                    RequestMessage& request,
                                                                    Cancellation* cancel) {
  if (url.scheme != "http" && url.scheme != "https") {
    co_return errors::Plain("unsupported protocol scheme " + format::Quote(url.scheme));
  }
  if (url.host.empty()) co_return errors::Plain("http: no Host in request URL");
  std::optional<URL> proxy;
  if (options_.proxy != nullptr) {
    errors::Result<std::optional<URL>> choice = ProxyForURL(*options_.proxy, url);
    if (!choice) co_return choice.error();
    proxy = std::move(choice).value();
  }

  // An http request through a proxy names the whole URL; everything else only path and query.
  std::string target = url.path.empty() ? "/" : url.path;
  if (!url.raw_query.empty()) target.append(1, '?').append(url.raw_query);
  const bool absolute_form = proxy && url.scheme == "http";
  if (absolute_form) {
    target = url.scheme + "://" + url.host + target;
    if (proxy->has_user_info) {
      request.set(http::field::proxy_authorization, BasicAuthorization(*proxy));
    }
  }
  request.target(target);
  request.version(11);
  // Replaces any length the caller set with the body's real size. An empty body gets a length only
  // if the caller gave one, so a plain GET carries none.
  if (!request.body().empty() || request.has_content_length()) {
    request.content_length(request.body().size());
  }
  std::string pool_key = url.scheme + "://" + url.host;
  if (proxy) pool_key.append(" via ").append(proxy->host);
  const bool head_request = request.method() == http::verb::head;

  auto executor = co_await net::this_coro::executor;
  // The pool belongs to the loop that runs this coroutine, which is what lets it do without a
  // lock.
  ConnectionPool& pool = ConnectionPool::For(executor);
  std::shared_ptr<Connection> connection = pool.Take(pool_key);
  bool reused = connection != nullptr;
  const auto canceled = [] { return errors::Plain(kCanceledText); };
  for (;;) {
    // Empty when the pool had nothing, or after a failed reuse. The second attempt dials and does
    // not ask the pool again, so the loop runs at most twice.
    if (connection == nullptr) {
      errors::Result<std::shared_ptr<Connection>> dialed =
          co_await Dial(url, proxy, options_.dial, cancel);
      if (!dialed) co_return dialed.error();
      connection = std::move(dialed).value();
    }
    if (cancel != nullptr) {
      if (cancel->Cancelled()) {
        connection->Close();
        co_return canceled();
      }
      // The weak pointer keeps the closer from prolonging the connection's life.
      cancel->SetCloser([weak = std::weak_ptr<Connection>(connection)] {
        if (auto c = weak.lock()) c->Close();
      });
    }
    std::optional<Deadline> deadline;
    // Covers writing the request and waiting for the head, not the dial or the body. A resend gets
    // the full time again.
    if (options_.response_header_timeout.count() > 0) {
      deadline.emplace(executor, options_.response_header_timeout,
                       [weak = std::weak_ptr<Connection>(connection)] {
                         if (auto c = weak.lock()) c->Close();
                       });
    }
    Exchange exchange = co_await SendAndReadHead(*connection, request, head_request);
    // Must be read before the reset, which destroys the Deadline. The reset also stops the timer,
    // so it can't close the connection while the body is being read.
    const bool timed_out = deadline.has_value() && deadline->TimedOut();
    deadline.reset();
    if (cancel != nullptr && cancel->Cancelled()) {
      connection->Close();
      co_return canceled();
    }
    if (timed_out) {
      connection->Close();
      co_return errors::Plain("net/http: timeout awaiting response headers");
    }
    if (exchange.switched) {
      connection->Close();
      co_return errors::Plain("net/http: 101 Switching Protocols to a request without Upgrade");
    }
    if (!exchange.ec) {
      // The parser pointer survives this move, since only the shared pointer moves and not the
      // Connection. The pool key is moved on this returning path only, so a resend still has it.
      co_return ClientResponse(std::move(connection), *exchange.parser, std::move(pool_key),
                               executor, options_);
    }
    connection->Close();
    connection.reset();
    // A kept connection that the server closed meanwhile: send once more on a new one.
    if (reused && !exchange.got_some && Idempotent(request.method())) {
      reused = false;
      continue;
    }
    co_return errors::Plain(ReadErrorText(exchange.ec));
  }
}
#pragma GCC diagnostic pop

Transport& DefaultTransport() {
  // Never deleted, so code that still runs while static objects are destroyed at exit can use it.
  static Transport* transport = new Transport();
  return *transport;
}

}  // namespace svc::client
