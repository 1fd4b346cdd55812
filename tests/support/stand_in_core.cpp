/*
 * Plays an HTTP server from a single thread: the constructor listens, builds the complete answer
 * once and starts the poll loop, which accepts connections into fixed slots and answers each
 * request head found in their buffers. The slots belong to that thread while it runs; the
 * destructor touches them only after writing to the wake pipe and joining. A slot is free exactly
 * when its fd is negative.
 */
#include "tests/support/stand_in_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "tests/support/send_all.h"

namespace testsupport {

// body_ is declared before answer_, so it is already initialised when its size and text go into
// the answer.
StandInCore::StandInCore(std::string body)
    : body_(std::move(body)),
      answer_(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
          "Content-Length: " +
          std::to_string(body_.size()) + "\r\n\r\n" + body_) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("stand-in core: cannot listen on 127.0.0.1");
  }
  // The zeroed address asked for port 0, so the kernel chose one and getsockname wrote it back in
  // network byte order.
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("stand-in core: pipe2 failed");
  }
  for (Connection& c : connections_) c.buffer = std::make_unique<char[]>(kBufferSize);
  // Started last, because Run uses the listening socket, the wake pipe and the buffers.
  thread_ = std::thread([this] { Run(); });
}

StandInCore::~StandInCore() {
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  for (Connection& c : connections_) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void StandInCore::Run() {
  pollfd fds[kMaxConnections + 2];
  int owner[kMaxConnections + 2];
  for (;;) {
    int n = 0;
    fds[n++] = {wake_[0], POLLIN, 0};
    fds[n++] = {listen_fd_, POLLIN, 0};
    for (int i = 0; i < kMaxConnections; ++i) {
      if (connections_[i].fd < 0) continue;
      owner[n] = i;
      fds[n++] = {connections_[i].fd, POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    // Accept fills only free slots, so the indices in owner stay valid for the rest of this round.
    if (fds[1].revents & POLLIN) Accept();
    for (int k = 2; k < n; ++k) {
      if (fds[k].revents != 0) Serve(connections_[owner[k]]);
    }
  }
}

void StandInCore::Accept() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  for (Connection& c : connections_) {
    if (c.fd < 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c.fd = fd;
      c.used = 0;
      return;
    }
  }
  ::close(fd);  // more connections than slots
}

void StandInCore::Serve(Connection& c) {
  // The length is never zero, since a full buffer closes its connection below; a zero-length recv
  // would return 0 and look like a disconnect.
  const ssize_t n = ::recv(c.fd, c.buffer.get() + c.used, kBufferSize - c.used, 0);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return;
    Close(c);
    return;
  }
  c.used += static_cast<std::size_t>(n);
  // Requests without a body: each head ends at an empty line.
  for (;;) {
    const std::string_view data(c.buffer.get(), c.used);
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    if (!SendAll(c.fd, answer_.data(), answer_.size())) {
      Close(c);
      return;
    }
    // With 20 bytes buffered and the empty line found at 14, 18 are consumed and the 2 left over
    // move to the front as the start of the next head.
    const std::size_t consumed = end + 4;
    std::memmove(c.buffer.get(), c.buffer.get() + consumed, c.used - consumed);
    c.used -= consumed;
  }
  if (c.used == kBufferSize) Close(c);  // a head larger than the buffer
}

void StandInCore::Close(Connection& c) {
  ::close(c.fd);
  c.fd = -1;
  c.used = 0;
}

}  // namespace testsupport
