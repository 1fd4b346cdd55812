// Lines of the form "YYYY/MM/DD hh:mm:ss <message>" in local time, written straight to the
// standard error stream (not through the service's logger). Each line goes out in one write call,
// so lines of concurrent callers do not interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace svc::text {

// The line for a message at the given time, with its line feed (one is added when missing).
[[nodiscard]] std::string StdLogLine(std::time_t when, std::string_view message);

// Writes text::StdLogLine(now, message) to the standard error stream; a refused write is ignored.
void StdLogPrint(std::string_view message);

}  // namespace svc::text
