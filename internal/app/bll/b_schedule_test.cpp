/*
 * Checks the schedule arithmetic against a fixed time of 100 s, so nothing here sleeps or reads a
 * clock. NextPause runs through a table with cases for each of its three branches, and NextPass
 * through three intervals: positive, zero and negative.
 */
#include "internal/app/bll/b_schedule.h"

#include <gtest/gtest.h>

namespace app::bll {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ScheduleTest, NextPause) {
  const SteadyTime now{seconds(100)};
  struct Case {
    const char* name;
    nanoseconds interval;
    LeaseState lease;
    SteadyTime next_pass;
    nanoseconds pause;
  };
  // A lease written {} has on = false, so only the interval counts. With 9 s held, the cap is 9 /
  // 3 = 3 s: a pass due in 500 ms undercuts it, and one overdue by 1 s gives -1 s, since NextPause
  // does not clamp at zero.
  const Case cases[] = {
      {"no lease: the interval", seconds(10), {}, now + seconds(3), seconds(10)},
      {"no lease, no interval: no wait", nanoseconds(0), {}, now, nanoseconds(0)},
      {"holder, pass far off: renews every third",
       seconds(60),
       {true, true, seconds(9)},
       now + seconds(60),
       seconds(3)},
      {"holder, pass soon: until it is due",
       seconds(60),
       {true, true, seconds(9)},
       now + milliseconds(500),
       milliseconds(500)},
      {"holder, pass overdue: no wait",
       seconds(60),
       {true, true, seconds(9)},
       now - seconds(1),
       seconds(-1)},
      {"another holds it: a tenth",
       seconds(60),
       {true, false, seconds(9)},
       SteadyTime::min(),
       milliseconds(900)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one failing case does not hide those after it.
    EXPECT_EQ(NextPause(c.interval, c.lease, c.next_pass, now), c.pause);
  }
}

TEST(ScheduleTest, NextPassIsOneIntervalOnOrAtOnce) {
  const SteadyTime now{seconds(100)};
  EXPECT_EQ(NextPass(seconds(10), now), now + seconds(10));
  EXPECT_EQ(NextPass(nanoseconds(0), now), now);
  EXPECT_EQ(NextPass(seconds(-5), now), now);  // a negative interval passes at once
}

}  // namespace
}  // namespace app::bll
