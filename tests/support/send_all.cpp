/*
 * The loop advances past each partial send until nothing remains, so an empty buffer succeeds
 * without any system call.
 */
#include "tests/support/send_all.h"

#include <sys/socket.h>

#include <cerrno>

namespace testsupport {

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace testsupport
