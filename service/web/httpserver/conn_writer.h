// The ResponseWriter of one connection, reused for each request on it: the answer's framing is the
// AnswerFramer's; this sends what it frames. An answer that fits the buffer and is complete when
// the chain ends goes out in one write with a Content-Length. A failed socket write fails the
// answer: every later Write and Flush returns false and the connection is closed. Each socket
// write must make progress within the write time-out (the connection's IODeadline); on a
// non-blocking TCP socket, what the send buffer takes is written at once, without a wait. An
// abandoned answer is never completed (see ResponseWriter::Abandon). OnClientGone hands the
// callback to the connection's CallerWatch (none in tests: then the callback never runs). Used by
// one coroutine at a time (the connection's).
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "service/web/httpserver/answer_framer.h"
#include "service/web/httpserver/caller_watch.h"
#include "service/web/httpserver/io_deadline.h"
#include "service/web/router/response_writer.h"

namespace svc::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;

template <class Stream>
class ConnWriter final : public router::ResponseWriter {
 public:
  static constexpr std::size_t kBufferSize = AnswerFramer::kBufferSize;

  // `shutting_down` turns keep-alive off for answers whose head has not gone out yet; `deadline`
  // is set to `write_timeout` around every socket write; `watch` (optional) serves OnClientGone.
  ConnWriter(Stream& stream, const std::atomic<bool>& shutting_down, IODeadline& deadline,
             std::chrono::nanoseconds write_timeout, CallerWatch<Stream>* watch = nullptr)
      : stream_(stream),
        shutting_down_(shutting_down),
        deadline_(deadline),
        write_timeout_(write_timeout),
        watch_(watch) {}
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Lends the answer buffer to the loop while the connection waits for its next request; the
  // next Reset takes one back.
  void LendBuffer() { framer_.LendBuffer(); }

  // Prepares for the next request: its HTTP version (11 for 1.1), whether it is a HEAD request
  // and whether the client allows the connection to stay open.
  void Reset(unsigned version, bool head, bool keep_alive) {
    framer_.Reset(version, head, keep_alive);
    pending_.reset();
  }

  http::fields& Header() override { return framer_.Header(); }
  void WriteHeader(int status) override { framer_.SetStatus(status); }
  [[nodiscard]] int Status() const override { return framer_.Status(); }
  [[nodiscard]] std::int64_t Size() const override { return framer_.Size(); }
  [[nodiscard]] bool Written() const override {
    return framer_.phase() != AnswerFramer::Phase::kOpen;
  }

  net::awaitable<void> WriteHeaderNow() override {
    framer_.Commit();
    co_return;
  }

  net::awaitable<bool> Write(std::string_view data) override {
    if (std::optional<bool> done = framer_.Take(data)) co_return *done;
    co_return co_await Send(data, /*final=*/false);
  }

  // Takes everything but bytes that overflow the buffer.
  std::optional<bool> WriteNow(std::string_view data) override { return framer_.Take(data); }

  net::awaitable<bool> Flush() override {
    framer_.Commit();
    if (framer_.Failed()) co_return false;
    if (framer_.HeadSentWithEmptyBuffer()) co_return true;
    co_return co_await Send({}, /*final=*/false);
  }

  void AddTrailer(std::string name, std::string value) override {
    framer_.AddTrailer(std::move(name), std::move(value));
  }

  void OnClientGone(std::function<void()> callback) override {
    if (watch_ != nullptr) watch_->Watch(std::move(callback));
  }

  void Abandon() override { framer_.Abandon(); }
  [[nodiscard]] bool Abandoned() const override { return framer_.Abandoned(); }

  // Ends the answer after the chain has run: sends the rest (or the whole answer). True when the
  // connection may serve another request.
  net::awaitable<bool> Finish() {
    if (pending_) {  // what FinishNow could not send at once
      co_await SendPending();
    } else {
      framer_.Commit();
      if (!framer_.Failed()) (void)co_await Send({}, /*final=*/!framer_.Abandoned());
    }
    co_return framer_.KeepAlive();
  }

  // Finish without a wait, when the socket takes the rest of the answer at once: true, with
  // `keep_alive` as Finish would give it. False when the rest is still to be sent: then Finish
  // must be awaited and sends it.
  bool FinishNow(bool& keep_alive) {
    framer_.Commit();
    if (!framer_.Failed() && !SendNow(Next({}, /*final=*/!framer_.Abandoned()))) return false;
    keep_alive = framer_.KeepAlive();
    return true;
  }

  [[nodiscard]] bool Failed() const { return framer_.Failed(); }
  // True when the answer was abandoned and its end can only be told by the client as a reset: it
  // went out without a length and without chunks (HTTP/1.0).
  [[nodiscard]] bool NeedsReset() const { return framer_.NeedsReset(); }

 private:
  AnswerFramer::Pieces Next(std::string_view data, bool final) {
    return framer_.Next(data, final, shutting_down_.load(std::memory_order_relaxed));
  }

  // Writes the head when it has not gone out yet, then the buffered bytes and `data`. `final`:
  // the chain has ended, so a head not yet sent can carry the exact Content-Length.
  net::awaitable<bool> Send(std::string_view data, bool final) {
    if (!SendNow(Next(data, final))) co_await SendPending();
    co_return !framer_.Failed();
  }

  // Sends what the socket takes at once. True when that ended the write (all sent, or failed);
  // false when the rest waits in pending_ for SendPending.
  bool SendNow(const AnswerFramer::Pieces& pieces) {
    if (pieces.total == 0) return true;
    beast::error_code ec;
    std::size_t sent = 0;
    if constexpr (std::is_same_v<Stream, net::ip::tcp::socket>) {
      // An answer usually fits the socket's send buffer: on a non-blocking socket it goes out
      // here, without an operation on the loop.
      if (stream_.non_blocking()) sent = stream_.write_some(pieces.buffers, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
    }
    if (!ec && sent < pieces.total) {
      pending_.emplace(pieces.buffers);
      pending_->consume(sent);
      return false;
    }
    framer_.Sent(!ec);
    return true;
  }

  // Writes the rest that SendNow left.
  net::awaitable<void> SendPending() {
    beast::error_code ec;
    deadline_.Set(write_timeout_);
    co_await net::async_write(stream_, *pending_, net::redirect_error(net::use_awaitable, ec));
    deadline_.Clear();
    pending_.reset();
    framer_.Sent(!ec);
  }

  Stream& stream_;
  const std::atomic<bool>& shutting_down_;
  IODeadline& deadline_;
  std::chrono::nanoseconds write_timeout_;
  CallerWatch<Stream>* watch_;
  AnswerFramer framer_;
  std::optional<beast::buffers_suffix<std::array<net::const_buffer, 4>>> pending_;
};

}  // namespace svc::httpserver
