// CallerWatch tells a handler that waits on something other than its caller (the core service,
// say) when the caller leaves: an end of stream (a FIN, or a TLS close_notify), a reset, or any
// other failed read. It reads what the caller sends meanwhile into the connection's read buffer,
// where the bytes stay: they are the caller's next requests. Once kReadAheadLimit bytes wait
// there it stops reading and looks at the connection's TCP state every kPollInterval instead, so
// that a caller that sent much and then left is still seen, with memory bounded.
// One per connection, used on the connection's executor only. While the watch has an operation
// pending (Pending()), nothing else may read from the stream or touch the read buffer: Stop, then
// await Settle, before the connection reads again or ends.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace svc::httpserver {

template <class Stream>
class CallerWatch {
 public:
  // Read-ahead kept in the read buffer before reading stops.
  static constexpr std::size_t kReadAheadLimit = 64 * 1024;
  static constexpr std::size_t kReadSize = 4096;
  // How often the TCP state is looked at once reading stopped.
  static constexpr std::chrono::milliseconds kPollInterval{100};

  CallerWatch(Stream& stream, boost::beast::flat_buffer& buffer)
      : stream_(stream),
        buffer_(buffer),
        poll_(stream.get_executor()),
        settled_(stream.get_executor()) {}
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  // Calls `on_gone` once, on the connection's executor, when the caller leaves; at once (from
  // within this call) when it was already seen leaving. A later call replaces the callback; null
  // drops it (the watch itself goes on until Stop).
  void Watch(std::function<void()> on_gone) {
    on_gone_ = std::move(on_gone);
    if (on_gone_ == nullptr) return;
    if (left_) {
      Tell();
      return;
    }
    active_ = true;
    if (pending_ == 0) Arm();
  }

  // Ends the watch: drops the callback and cancels what is pending (of the socket's operations,
  // so call it while the connection has no other operation pending). Settle waits for the end.
  void Stop() {
    on_gone_ = nullptr;
    active_ = false;
    if (pending_ == 0) return;
    boost::beast::error_code ignored;
    stream_.lowest_layer().cancel(ignored);
    poll_.cancel();
  }

  [[nodiscard]] bool Pending() const { return pending_ > 0; }

  // Waits until no operation of the watch is pending.
  boost::asio::awaitable<void> Settle() {
    while (pending_ > 0) {
      settled_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::beast::error_code ignored;
      co_await settled_.async_wait(
          boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
  }

  // True once the caller was seen leaving: nothing more will arrive from it.
  [[nodiscard]] bool CallerLeft() const { return left_; }

 private:
  void Arm() {
    if (buffer_.size() >= kReadAheadLimit) {
      ++pending_;
      poll_.expires_after(kPollInterval);
      poll_.async_wait([this](const boost::beast::error_code& ec) {
        --pending_;
        if (!ec && active_ && PeerClosed()) {
          Left();
        } else if (!ec && active_) {
          Arm();
        }
        Settled();
      });
      return;
    }
    ++pending_;
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [this](const boost::beast::error_code& ec, std::size_t n) {
                              --pending_;
                              buffer_.commit(n);
                              if (ec && ec != boost::asio::error::operation_aborted) {
                                Left();
                              } else if (!ec && active_) {
                                Arm();
                              }
                              Settled();
                            });
  }

  // The kernel's view: the caller sent its FIN (or reset) even though unread bytes are queued.
  bool PeerClosed() {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(stream_.lowest_layer().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) !=
        0) {
      return false;  // not TCP: only reads can tell
    }
    return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE ||
           info.tcpi_state == TCP_LAST_ACK;
  }

  void Left() {
    left_ = true;
    active_ = false;
    Tell();
  }

  void Tell() {
    if (auto on_gone = std::exchange(on_gone_, nullptr)) on_gone();
  }

  void Settled() {
    if (pending_ == 0) settled_.cancel();
  }

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  boost::asio::steady_timer poll_;
  boost::asio::steady_timer settled_;
  std::function<void()> on_gone_;
  int pending_ = 0;
  bool active_ = false;
  bool left_ = false;
};

}  // namespace svc::httpserver
