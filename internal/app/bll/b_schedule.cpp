/*
 * Does the refresh loop's time arithmetic: the due time from NextPass comes back to NextPause as
 * next_pass, where it can shorten a lease holder's wait.
 */
#include "internal/app/bll/b_schedule.h"

#include <algorithm>

namespace app::bll {

SteadyTime NextPass(std::chrono::nanoseconds interval, SteadyTime now) {
  return now + std::max(interval, std::chrono::nanoseconds::zero());
}

std::chrono::nanoseconds NextPause(std::chrono::nanoseconds interval, const LeaseState& lease,
                                   SteadyTime next_pass, SteadyTime now) {
  if (!lease.on) return interval;
  if (!lease.held) return lease.length / 10;
  // Negative once the pass is overdue; the loop then skips its wait.
  return std::min<std::chrono::nanoseconds>(lease.length / 3, next_pass - now);
}

}  // namespace app::bll
