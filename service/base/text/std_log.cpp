/*
 * Formats a message as a stamped line and writes it to standard error with the plain system call,
 * without stdio buffering.
 */
#include "service/base/text/std_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace svc::text {

std::string StdLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  line.append(message);
  // Ensures a closing line feed without doubling one the message already has.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void StdLogPrint(std::string_view message) {
  const std::string line = StdLogLine(std::time(nullptr), message);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    // An interrupted call is repeated, and a short write continues from where it stopped. Any
    // other failure drops the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace svc::text
