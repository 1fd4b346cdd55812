// Generated trace ids for requests that arrive without an "X-Request-Id". NewTraceID is safe to
// call from any number of threads at once; every id of a process is distinct (a process-wide
// atomic counter). It never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace svc::middleware {

// The source of the current time (a seam for tests).
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A new id "trace-id-<pid>-<local time>-<n>": the process id (read again after a fork), the local
// time as YYYY.MM.DD.hh.mm.ss followed by "." and the milliseconds without trailing zeros (nothing
// when the milliseconds are 0; the fraction is cut, not rounded), and the next value of the counter
// (the first id of a process ends in 1).
[[nodiscard]] std::string NewTraceID();

// The time part of an id for `now`, in local time: 2024.03.05.14.07.09.12 for 14:07:09.120.
[[nodiscard]] std::string FormatTraceTime(std::chrono::system_clock::time_point now);

// Replaces the clock and returns the previous one. Tests only: not safe while ids are being made.
Clock SetClock(Clock clock);

}  // namespace svc::middleware
