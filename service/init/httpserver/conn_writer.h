// The ResponseWriter of one connection, reused for each request on it. Body bytes are buffered
// (up to kBufferSize); an answer that fits and is complete when the chain ends goes out in one
// write with a Content-Length. Once the buffer overflows or Flush is called the head goes out:
// with the handler's Content-Length when one was declared (writes beyond it are refused), else
// chunked (Flush sends a chunk; trailers follow the last chunk), or close-delimited for HTTP/1.0.
// HEAD answers never carry a body, nor do 1xx, 204 and 304. A failed socket write marks the
// writer failed: every later Write and Flush returns false and the connection is closed.
// Used by one coroutine at a time (the connection's).
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/init/httpserver/wire_format.h"
#include "service/web/router/response_writer.h"
#include "service/web/router/string_view.h"

namespace svc::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;

template <class Stream>
class ConnWriter final : public router::ResponseWriter {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // `shutting_down` turns keep-alive off for answers whose head has not gone out yet.
  ConnWriter(Stream& stream, const std::atomic<bool>& shutting_down)
      : stream_(stream), shutting_down_(shutting_down) {
    buffer_.reserve(kBufferSize);
  }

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
    buffer_.clear();
    trailers_.clear();
    version_ = version;
    head_request_ = head;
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
    Commit();
    if (failed_ || !BodyAllowedForStatus(status_)) co_return false;
    if (declared_ && body_bytes_ + data.size() > *declared_) co_return false;
    body_bytes_ += data.size();
    size_ += static_cast<std::int64_t>(data.size());
    if (head_request_ || data.empty()) co_return true;
    if (buffer_.size() + data.size() <= kBufferSize) {
      buffer_.append(data);
      co_return true;
    }
    co_return co_await Send(data, /*final=*/false);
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

  // Ends the answer after the chain has run: sends the rest (or the whole answer). True when the
  // connection may serve another request.
  net::awaitable<bool> Finish() {
    Commit();
    if (!failed_) (void)co_await Send({}, /*final=*/true);
    if (declared_ && !head_request_ && BodyAllowedForStatus(status_) && body_bytes_ < *declared_) {
      close_ = true;  // the client would wait for the missing bytes
    }
    co_return !failed_ && !close_;
  }

  [[nodiscard]] bool Failed() const { return failed_; }

 private:
  void Commit() {
    if (committed_) return;
    committed_ = true;
    size_ = 0;
    if (auto it = header_.find(http::field::content_length); it != header_.end()) {
      declared_ = ParseContentLength(router::ToStd(it->value()));
      if (!declared_) header_.erase(http::field::content_length);
    }
  }

  // Writes the head when it has not gone out yet, then the buffered bytes and `data`. `final`:
  // the chain has ended, so a head not yet sent can carry the exact Content-Length.
  net::awaitable<bool> Send(std::string_view data, bool final) {
    const bool body_allowed = BodyAllowedForStatus(status_) && !head_request_;
    head_.clear();
    if (!head_sent_) {
      header_.erase(http::field::transfer_encoding);
      if (auto c = header_.find(http::field::connection); c != header_.end()) {
        if (beast::iequals(c->value(), "close")) close_ = true;
        header_.erase(http::field::connection);
      }
      if (shutting_down_.load(std::memory_order_relaxed)) close_ = true;
      if (!declared_ && BodyAllowedForStatus(status_)) {
        if (final && trailers_.empty()) {
          if (!head_request_ || body_bytes_ > 0) {
            header_.set(http::field::content_length, std::to_string(body_bytes_));
          }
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
      AppendFields(head_, header_);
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
      for (const auto& [name, value] : trailers_) AppendField(head_, name, value);
      head_.append("\r\n");
    } else if (chunked_ && body_size > 0) {
      head_.append("\r\n");
    }
    // Order on the wire: head (and chunk size), buffered bytes, data, chunk end (and last chunk).
    std::array<net::const_buffer, 4> pieces = {
        net::buffer(head_.data(), chunk_head_end),
        net::buffer(body_allowed ? buffer_.data() : nullptr, body_allowed ? buffer_.size() : 0),
        net::buffer(body_allowed ? data.data() : nullptr, body_allowed ? data.size() : 0),
        net::buffer(head_.data() + chunk_head_end, head_.size() - chunk_head_end),
    };
    if (head_.size() + body_size == 0) co_return true;
    beast::error_code ec;
    co_await net::async_write(stream_, pieces, net::redirect_error(net::use_awaitable, ec));
    buffer_.clear();  // only now: the write read from it
    if (ec) {
      failed_ = true;
      close_ = true;
      co_return false;
    }
    co_return true;
  }

  Stream& stream_;
  const std::atomic<bool>& shutting_down_;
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
  unsigned version_ = 11;
  bool head_request_ = false;
};

}  // namespace svc::httpserver
