// The deadline of a connection's current I/O wait (reading a header, a body piece, writing an
// answer, idling between requests), kept as a time on the kernel's coarse monotonic clock that
// the connection sets before each wait and clears after it. The connection's own coroutine writes
// it; the server's sweeper reads it from another thread and closes the connections whose deadline
// has passed, which makes their pending operation fail. Setting it costs a clock read and a store,
// no timer operation. The coarse clock has a few milliseconds of resolution, far below the
// sweeper's interval, and is read in about a third of the precise clock's time.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace svc::httpserver {

class IODeadline {
 public:
  // The deadline becomes now + timeout; a timeout of 0 or less means none.
  void Set(std::chrono::nanoseconds timeout) {
    at_.store(timeout.count() > 0 ? Now() + timeout.count() : 0, std::memory_order_relaxed);
  }
  void Clear() { at_.store(0, std::memory_order_relaxed); }
  // True when a deadline is set and `now` (from Now()) is past it.
  [[nodiscard]] bool Passed(std::int64_t now) const {
    const std::int64_t at = at_.load(std::memory_order_relaxed);
    return at != 0 && now >= at;
  }
  // Nanoseconds on the coarse monotonic clock.
  [[nodiscard]] static std::int64_t Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }

 private:
  std::atomic<std::int64_t> at_{0};
};

}  // namespace svc::httpserver
