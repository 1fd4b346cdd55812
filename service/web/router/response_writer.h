// The response side of one request, as handlers see it. It records the status (200 until set;
// changes are taken until the status line is committed, then ignored) and the number of body
// bytes that reached the client (-1 before anything was written). Writes are buffered until the
// buffer fills, Flush is called, or the handler chain ends; an answer committed before the chain
// ends and without a Content-Length goes out chunked. Decorators (compression) wrap a writer.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace svc::router {

namespace net = boost::asio;
namespace http = boost::beast::http;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the status line was committed have no effect.
  virtual http::fields& Header() = 0;
  // Records the status unless the status line was already committed.
  virtual void WriteHeader(int status) = 0;
  [[nodiscard]] virtual int Status() const = 0;
  // Body bytes written towards the client; -1 before anything was written.
  [[nodiscard]] virtual std::int64_t Size() const = 0;
  // True once the status line is committed (the first Write, Flush or WriteHeaderNow).
  [[nodiscard]] virtual bool Written() const = 0;

  // Commits the status line and headers without a body byte.
  virtual net::awaitable<void> WriteHeaderNow() = 0;
  // Appends body bytes, committing the header first. False when the bytes are refused: the
  // client went away, or the bytes would exceed a declared Content-Length.
  virtual net::awaitable<bool> Write(std::string_view data) = 0;
  // Write without a wait, where the writer can take the bytes at once: Write's answer, or none
  // when Write must be awaited for them instead (the bytes are not taken then, though the head
  // may be committed, as Write does first). The default always leaves them to Write.
  virtual std::optional<bool> WriteNow(std::string_view data) {
    (void)data;
    return std::nullopt;
  }
  // Sends what is buffered now (for answers of unknown length and event streams).
  virtual net::awaitable<bool> Flush() = 0;
  // A trailer field sent after the body (chunked answers only).
  virtual void AddTrailer(std::string name, std::string value) = 0;

  // Asks to be told when the client goes away (closes or resets its connection) while this
  // request is being handled: `callback` runs at most once, on the request's executor, and is
  // dropped when the request ends. A later call replaces an earlier callback. Writers that cannot
  // tell (tests' recorders) never call it.
  virtual void OnClientGone(std::function<void()> callback) { (void)callback; }

  // Marks an answer whose head was committed as broken off (its handler failed half-way): bytes
  // written later may still go out, but the message is never completed (no last chunk, a declared
  // length stays short, an answer without framing ends with a reset) and the connection is closed
  // after it, so that the client can tell that data was lost.
  virtual void Abandon() = 0;
  [[nodiscard]] virtual bool Abandoned() const = 0;
};

}  // namespace svc::router
