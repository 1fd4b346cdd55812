// The deadline of a connection's current I/O wait (reading a header, a body piece, writing an
// answer, idling between requests), kept as a time on the kernel's coarse monotonic clock that
// the connection sets before each wait and clears after it. The connection's own coroutine writes
// it; the sweeper of the connection's loop, which runs on that loop's thread too, reads it and
// closes the connections whose deadline has passed, which makes their pending operation fail.
// One thread only, so a plain value. Setting it costs a clock read and a store, no timer
// operation. The coarse clock has a few milliseconds of resolution, far below the sweeper's
// interval, and is read in about a third of the precise clock's time.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace svc::httpserver {

class IODeadline {
 public:
  // The deadline becomes now + timeout; a timeout of 0 or less means none.
  void Set(std::chrono::nanoseconds timeout) {
    at_ = timeout.count() > 0 ? Now() + timeout.count() : 0;
  }
  void Clear() { at_ = 0; }
  // True when a deadline is set and `now` (from Now()) is past it.
  [[nodiscard]] bool Passed(std::int64_t now) const { return at_ != 0 && now >= at_; }
  // Nanoseconds on the coarse monotonic clock.
  [[nodiscard]] static std::int64_t Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }

 private:
  std::int64_t at_ = 0;
};

}  // namespace svc::httpserver
