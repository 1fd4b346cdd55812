// When the refresh loop passes and how long it waits in between, as pure functions of the
// interval, the lease's state and the time: the loop (b_task.cpp) only reads the clock, asks
// these and waits.
#pragma once

#include <chrono>

namespace app::bll {

using SteadyTime = std::chrono::steady_clock::time_point;

// The refresh lease as the loop sees it after trying to take or keep it.
struct LeaseState {
  bool on = false;                     // passes only while holding the lease
  bool held = false;                   // this instance holds it now
  std::chrono::nanoseconds length{0};  // its length
};

// When the pass after one that ended at `now` is due: `interval` later (at once for 0 or less).
[[nodiscard]] SteadyTime NextPass(std::chrono::nanoseconds interval, SteadyTime now);

// How long the loop waits before it looks again (0 or less: not at all). Without a lease, the
// interval. The holder waits until the next pass is due, but at most a third of the lease's
// length, so that it renews the lease in time. The others try to take it every tenth of its
// length, so that a holder that stopped is replaced soon after its lease runs out.
[[nodiscard]] std::chrono::nanoseconds NextPause(std::chrono::nanoseconds interval,
                                                 const LeaseState& lease, SteadyTime next_pass,
                                                 SteadyTime now);

}  // namespace app::bll
