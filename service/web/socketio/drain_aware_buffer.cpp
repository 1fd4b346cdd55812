/*
 * Wraps recvmsg so that one read also tells whether the kernel still holds something for the
 * socket. Once EnableDrainReports has succeeded, the count arrives as control data beside the
 * bytes, and ReceiveOnce turns it into kDrained or kSome. Without a count the answer stays kSome.
 */
#include "service/web/socketio/drain_aware_buffer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace svc::socketio {

bool EnableDrainReports(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

Received ReceiveOnce(int fd, void* data, std::size_t size, int flags, boost::system::error_code& ec,
                     std::size_t& n) {
  iovec piece{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  ssize_t got = 0;
  do {
    // recvmsg overwrites msg_controllen with the length it used, so both control fields are set
    // again before each try.
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    got = ::recvmsg(fd, &message, flags);
  } while (got < 0 && errno == EINTR);

  n = 0;
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::kNothing;
    ec.assign(errno, boost::asio::error::get_system_category());
    return Received::kSome;
  }
  if (got == 0) {
    ec = boost::asio::error::eof;
    return Received::kSome;
  }
  ec = {};
  n = static_cast<std::size_t>(got);
  if ((flags & MSG_PEEK) != 0) return Received::kSome;  // what was looked at is still queued
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_TCP || part->cmsg_type != TCP_CM_INQ ||
        part->cmsg_len < CMSG_LEN(sizeof(int))) {
      continue;
    }
    int queued = 0;
    std::memcpy(&queued, CMSG_DATA(part), sizeof queued);
    // With ten bytes sent and room for four, six stay queued and the result is kSome.
    return queued == 0 ? Received::kDrained : Received::kSome;
  }
  return Received::kSome;
}

}  // namespace svc::socketio
