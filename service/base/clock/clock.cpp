/*
 * Implements the process-wide real clock and the manual one, whose two times share a mutex.
 * Separate calls to Wall and Steady can fall on either side of an Advance.
 */
#include "service/base/clock/clock.h"

namespace svc::clock {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Wall() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const std::shared_ptr<const Clock>& System() {
  // Created on the first call; C++ makes this initialisation safe when threads race.
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::chrono::system_clock::time_point ManualClock::Wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::Steady() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::Advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  // The system clock may tick more coarsely than nanoseconds; the cast then drops the fraction.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  steady_ += by;
}

void ManualClock::SetWall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace svc::clock
