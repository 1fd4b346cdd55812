// Reads from a TCP socket that tell the event loop when they have emptied it. Before it waits for
// a socket, Asio reads it once more, and for a connection that has just been answered that read
// nearly always finds nothing: one wasted system call per request. With the kernel's report of
// the bytes still queued after each read turned on (EnableDrainReports, TCP_INQ), a read into a
// DrainAwareBuffer that leaves nothing queued marks the socket exhausted in Asio's reactor, and
// the next read waits for the poller's wake-up without trying first. A pending end of stream
// counts as queued, so a client whose request and close came together is still seen closing.
// Without the report (the option refused) the reads are exactly Asio's own. Plain TCP sockets
// only; the reactor is Linux's epoll. The receive operation below specialises an internal class
// of Asio (Boost 1.74, as Debian ships it): a Boost that changes it fails to compile here, or
// fails the tests beside this file.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace svc::socketio {

// Turns on the kernel's report of queued bytes for the socket; false when the kernel refuses it.
bool EnableDrainReports(int fd);

// One contiguous buffer to read into (a mutable buffer sequence of one element).
class DrainAwareBuffer {
 public:
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;

  DrainAwareBuffer(void* data, std::size_t size) : buffer_(data, size) {}

  [[nodiscard]] const_iterator begin() const { return &buffer_; }
  [[nodiscard]] const_iterator end() const { return &buffer_ + 1; }
  [[nodiscard]] void* data() const { return buffer_.data(); }
  [[nodiscard]] std::size_t size() const { return buffer_.size(); }

 private:
  boost::asio::mutable_buffer buffer_;
};

enum class Received {
  kNothing,  // nothing is there yet: wait
  kSome,     // bytes, an end of stream or an error (in ec); more may be queued
  kDrained,  // bytes, and the kernel reported nothing left queued
};

// One non-blocking read of the socket (retried when a signal interrupts it), as Asio's own: an
// end of stream gives error::eof, a failure its error, both with n = 0.
Received ReceiveOnce(int fd, void* data, std::size_t size, int flags, boost::system::error_code& ec,
                     std::size_t& n);

}  // namespace svc::socketio

namespace boost::asio::detail {

// Asio's receive operation for a DrainAwareBuffer: Asio's own, except that a read the kernel
// reports as having emptied the socket is "done and exhausted" (as a read of nothing already is),
// and a peek never is.
template <>
class reactive_socket_recv_op_base<svc::socketio::DrainAwareBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type /*state*/,
                               const svc::socketio::DrainAwareBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* op = static_cast<reactive_socket_recv_op_base*>(base);
    switch (svc::socketio::ReceiveOnce(op->socket_, op->buffer_.data(), op->buffer_.size(),
                                       op->flags_, op->ec_, op->bytes_transferred_)) {
      case svc::socketio::Received::kNothing:
        return not_done;
      case svc::socketio::Received::kDrained:
        return done_and_exhausted;
      case svc::socketio::Received::kSome:
        break;
    }
    // A read of nothing (an end of stream, an error) leaves nothing to read later, as Asio's own
    // operation takes it; a peek leaves everything where it was.
    const bool peek = (op->flags_ & socket_base::message_peek) != 0;
    return op->bytes_transferred_ == 0 && !peek ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  svc::socketio::DrainAwareBuffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
