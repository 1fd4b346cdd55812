// Writes a whole buffer to a blocking socket, retrying after EINTR and short writes, without
// SIGPIPE. False when the peer is gone or the socket fails.
#pragma once

#include <cstddef>

namespace testsupport {

bool SendAll(int fd, const char* data, std::size_t size);

}  // namespace testsupport
