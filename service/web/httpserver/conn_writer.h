// The ResponseWriter of one connection, reused for each request on it. Body bytes are buffered
// (up to kBufferSize); an answer that fits and is complete when the chain ends goes out in one
// write with a Content-Length. Once the buffer overflows or Flush is called the head goes out:
// with the handler's Content-Length when one was declared (writes beyond it are refused), else
// chunked (Flush sends a chunk; trailers follow the last chunk), or close-delimited for HTTP/1.0.
// HEAD answers never carry a body, nor do 1xx, 204 and 304 (nor a length: 1xx, 204). A failed
// socket write marks the writer failed: every later Write and Flush returns false and the
// connection is closed. Each socket write must make progress within the write time-out (the
// connection's IODeadline); on a non-blocking TCP socket, what the send buffer takes is written at
// once, without a wait. An abandoned answer is never completed (see ResponseWriter::Abandon).
// OnClientGone hands the callback to the connection's CallerWatch (none in tests: then the callback
// never runs). Used by one coroutine at a time (the connection's).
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
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "service/base/buffers/spare_buffers.h"
#include "service/base/wire/field_lines.h"
#include "service/web/httpserver/caller_watch.h"
#include "service/web/httpserver/io_deadline.h"
#include "service/web/httpserver/wire_format.h"
#include "service/web/router/response_writer.h"
#include "service/web/router/string_view.h"

namespace svc::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;

template <class Stream>
class ConnWriter final : public router::ResponseWriter {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // `shutting_down` turns keep-alive off for answers whose head has not gone out yet; `deadline`
  // is set to `write_timeout` around every socket write; `watch` (optional) serves OnClientGone.
  ConnWriter(Stream& stream, const std::atomic<bool>& shutting_down, IODeadline& deadline,
             std::chrono::nanoseconds write_timeout, CallerWatch<Stream>* watch = nullptr)
      : stream_(stream),
        shutting_down_(shutting_down),
        deadline_(deadline),
        write_timeout_(write_timeout),
        watch_(watch) {}

  // Lends the answer buffer to the loop while the connection waits for its next request; the
  // next Reset takes one back.
  void LendBuffer() { buffers::SpareBuffers<std::string>::Give(buffer_); }
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Prepares for the next request: its HTTP version (11 for 1.1), whether it is a HEAD request
  // and whether the client allows the connection to stay open.
  void Reset(unsigned version, bool head, bool keep_alive) {
    header_.clear();
    shadow_.clear();
    shadow_ready_ = false;
    status_ = 200;
    size_ = -1;
    committed_ = false;
    head_sent_ = false;
    chunked_ = false;
    close_ = !keep_alive;
    declared_.reset();
    body_bytes_ = 0;
    if (buffer_.capacity() < kBufferSize) {
      buffer_ = buffers::SpareBuffers<std::string>::Take();
      buffer_.reserve(kBufferSize);
    }
    buffer_.clear();
    trailers_.clear();
    version_ = version;
    head_request_ = head;
    abandoned_ = false;
    pending_.reset();
  }

  http::fields& Header() override {
    if (!committed_) return header_;
    // After commit the head is frozen: hand out a copy so that changes have no effect.
    if (!shadow_ready_) {
      shadow_ = header_;
      shadow_ready_ = true;
    }
    return shadow_;
  }

  void WriteHeader(int status) override {
    if (committed_ || status < 100 || status > 999) return;
    status_ = status;
  }

  [[nodiscard]] int Status() const override { return status_; }
  [[nodiscard]] std::int64_t Size() const override { return size_; }
  [[nodiscard]] bool Written() const override { return committed_; }

  net::awaitable<void> WriteHeaderNow() override {
    Commit();
    co_return;
  }

  net::awaitable<bool> Write(std::string_view data) override {
    if (std::optional<bool> done = WriteNow(data)) co_return *done;
    body_bytes_ += data.size();
    size_ += static_cast<std::int64_t>(data.size());
    co_return co_await Send(data, /*final=*/false);
  }

  // Takes everything but bytes that overflow the buffer.
  std::optional<bool> WriteNow(std::string_view data) override {
    Commit();
    if (failed_ || !BodyAllowedForStatus(status_)) return false;
    if (declared_ && body_bytes_ + data.size() > *declared_) return false;
    // An abandoned answer of declared length must stay short of it.
    if (abandoned_ && declared_ && body_bytes_ + data.size() >= *declared_) return false;
    const bool kept = head_request_ || buffer_.size() + data.size() <= kBufferSize;
    if (!kept) return std::nullopt;
    body_bytes_ += data.size();
    size_ += static_cast<std::int64_t>(data.size());
    if (!head_request_) buffer_.append(data);
    return true;
  }

  net::awaitable<bool> Flush() override {
    Commit();
    if (failed_) co_return false;
    if (head_sent_ && buffer_.empty()) co_return true;
    co_return co_await Send({}, /*final=*/false);
  }

  void AddTrailer(std::string name, std::string value) override {
    trailers_.emplace_back(std::move(name), std::move(value));
  }

  void OnClientGone(std::function<void()> callback) override {
    if (watch_ != nullptr) watch_->Watch(std::move(callback));
  }

  void Abandon() override {
    if (!committed_) return;
    abandoned_ = true;
    close_ = true;
  }
  [[nodiscard]] bool Abandoned() const override { return abandoned_; }

  // Ends the answer after the chain has run: sends the rest (or the whole answer). True when the
  // connection may serve another request.
  net::awaitable<bool> Finish() {
    if (pending_) {  // what FinishNow could not send at once
      co_await SendPending();
    } else {
      Commit();
      if (!failed_) (void)co_await Send({}, /*final=*/!abandoned_);
    }
    co_return KeepAlive();
  }

  // Finish without a wait, when the socket takes the rest of the answer at once: true, with
  // `keep_alive` as Finish would give it. False when the rest is still to be sent: then Finish
  // must be awaited and sends it.
  bool FinishNow(bool& keep_alive) {
    Commit();
    if (!failed_ && !SendNow(Prepare({}, /*final=*/!abandoned_))) return false;
    keep_alive = KeepAlive();
    return true;
  }

  [[nodiscard]] bool Failed() const { return failed_; }
  // True when the answer was abandoned and its end can only be told by the client as a reset: it
  // went out without a length and without chunks (HTTP/1.0).
  [[nodiscard]] bool NeedsReset() const {
    return abandoned_ && head_sent_ && !chunked_ && !declared_ && !head_request_ &&
           BodyAllowedForStatus(status_);
  }

 private:
  void Commit() {
    if (committed_) return;
    committed_ = true;
    size_ = 0;
    if (auto it = header_.find(http::field::content_length); it != header_.end()) {
      // 1xx and 204 answers carry no length at all (RFC 9110 §8.6). A 304's stays: it gives the
      // length of what a 200 would carry, and no reader takes it for a body.
      if (status_ < 200 || status_ == 204) {
        header_.erase(http::field::content_length);
        return;
      }
      declared_ = ParseContentLength(router::ToStd(it->value()));
      if (!declared_) header_.erase(http::field::content_length);
    }
  }

  // What goes out next, in order: head (and chunk size), buffered bytes, data, chunk end (and
  // last chunk); `total` bytes in all.
  struct Pieces {
    std::array<net::const_buffer, 4> buffers;
    std::size_t total = 0;
  };

  // Writes the head when it has not gone out yet, then the buffered bytes and `data`. `final`:
  // the chain has ended, so a head not yet sent can carry the exact Content-Length.
  net::awaitable<bool> Send(std::string_view data, bool final) {
    const Pieces pieces = Prepare(data, final);
    if (!SendNow(pieces)) co_await SendPending();
    co_return !failed_;
  }

  // Builds the pieces of the next write (the head is marked sent; it is in head_).
  Pieces Prepare(std::string_view data, bool final) {
    const bool body_allowed = BodyAllowedForStatus(status_) && !head_request_;
    head_.clear();
    if (!head_sent_) {
      bool length_known = false;  // the exact length follows the handler's fields
      header_.erase(http::field::transfer_encoding);
      if (auto c = header_.find(http::field::connection); c != header_.end()) {
        if (beast::iequals(c->value(), "close")) close_ = true;
        header_.erase(http::field::connection);
      }
      if (shutting_down_.load(std::memory_order_relaxed)) close_ = true;
      if (!declared_ && BodyAllowedForStatus(status_)) {
        if (final && trailers_.empty()) {
          length_known = !head_request_ || body_bytes_ > 0;
        } else if (!head_request_) {
          if (version_ >= 11) {
            chunked_ = true;
          } else {
            close_ = true;  // HTTP/1.0 without a length: the end of the body is the close
          }
        }
      }
      AppendStatusLine(head_, status_);
      if (header_.find(http::field::date) == header_.end()) {
        head_.append("Date: ");
        head_.append(HttpDate());
        head_.append("\r\n");
      }
      wire::AppendFields(head_, header_);
      if (length_known) AppendContentLength(head_, body_bytes_);
      if (chunked_) head_.append("Transfer-Encoding: chunked\r\n");
      if (close_) {
        head_.append("Connection: close\r\n");
      } else if (version_ < 11) {
        head_.append("Connection: keep-alive\r\n");
      }
      head_.append("\r\n");
      head_sent_ = true;
    }
    const std::size_t body_size = body_allowed ? buffer_.size() + data.size() : 0;
    if (chunked_ && body_size > 0) AppendChunkSize(head_, body_size);
    std::size_t chunk_head_end = head_.size();
    if (chunked_ && final) {
      if (body_size > 0) head_.append("\r\n");
      head_.append("0\r\n");
      for (const auto& [name, value] : trailers_) wire::AppendField(head_, name, value);
      head_.append("\r\n");
    } else if (chunked_ && body_size > 0) {
      head_.append("\r\n");
    }
    return Pieces{
        {
            net::buffer(head_.data(), chunk_head_end),
            net::buffer(body_allowed ? buffer_.data() : nullptr, body_allowed ? buffer_.size() : 0),
            net::buffer(body_allowed ? data.data() : nullptr, body_allowed ? data.size() : 0),
            net::buffer(head_.data() + chunk_head_end, head_.size() - chunk_head_end),
        },
        head_.size() + body_size};
  }

  // Sends what the socket takes at once. True when that ended the write (all sent, or failed);
  // false when the rest waits in pending_ for SendPending.
  bool SendNow(const Pieces& pieces) {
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
    Sent(ec);
    return true;
  }

  // Writes the rest that SendNow left.
  net::awaitable<void> SendPending() {
    beast::error_code ec;
    deadline_.Set(write_timeout_);
    co_await net::async_write(stream_, *pending_, net::redirect_error(net::use_awaitable, ec));
    deadline_.Clear();
    pending_.reset();
    Sent(ec);
  }

  // After a write: the buffered bytes went out (the write read from them until now), or the
  // connection failed.
  void Sent(const beast::error_code& ec) {
    buffer_.clear();
    if (ec) {
      failed_ = true;
      close_ = true;
    }
  }

  // Whether the connection may serve another request once the answer is out.
  bool KeepAlive() {
    if (declared_ && !head_request_ && BodyAllowedForStatus(status_) && body_bytes_ < *declared_) {
      close_ = true;  // the client would wait for the missing bytes
    }
    return !failed_ && !close_;
  }

  Stream& stream_;
  const std::atomic<bool>& shutting_down_;
  IODeadline& deadline_;
  std::chrono::nanoseconds write_timeout_;
  CallerWatch<Stream>* watch_;
  bool abandoned_ = false;
  http::fields header_;
  http::fields shadow_;
  bool shadow_ready_ = false;
  int status_ = 200;
  std::int64_t size_ = -1;
  bool committed_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t body_bytes_ = 0;
  std::string buffer_;
  std::string head_;
  std::vector<std::pair<std::string, std::string>> trailers_;
  std::optional<beast::buffers_suffix<std::array<net::const_buffer, 4>>> pending_;
  unsigned version_ = 11;
  bool head_request_ = false;
};

}  // namespace svc::httpserver
