// The one seam through which the service reads the time: wall time (what log lines and stored
// dates say) and steady time (what pauses, deadlines and durations are measured with). Code that
// reads the time takes a Clock; the process passes System(), tests a ManualClock that moves only
// when told. Every Clock here is safe to read from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace svc::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::system_clock::time_point Wall() const = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

// The machine's clocks (std::chrono's system_clock and steady_clock); lives as long as the
// process.
[[nodiscard]] const std::shared_ptr<const Clock>& System();

// A clock for tests: both times stand still until Advance or SetWall moves them.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall = {},
                       std::chrono::steady_clock::time_point steady = {})
      : wall_(wall), steady_(steady) {}

  [[nodiscard]] std::chrono::system_clock::time_point Wall() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point Steady() const override;
  // Moves both times forward by `by`.
  void Advance(std::chrono::nanoseconds by);
  // Sets the wall time alone (the steady time never goes back).
  void SetWall(std::chrono::system_clock::time_point wall);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace svc::clock
