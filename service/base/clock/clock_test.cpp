/*
 * Checks that the real clock gives plausible times and that the manual one moves by exactly what
 * it is told.
 */
#include "service/base/clock/clock.h"

#include <gtest/gtest.h>

namespace svc::clock {
namespace {

using std::chrono::seconds;

TEST(ClockTest, SystemClockMovesForward) {
  const Clock& clock = *System();
  const auto steady = clock.Steady();
  // Two quick readings may be equal, so only going back is a failure.
  EXPECT_GE(clock.Steady(), steady);
  EXPECT_GT(clock.Wall().time_since_epoch().count(), 0);
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(std::chrono::system_clock::from_time_t(1709618829));
  const auto steady = clock.Steady();
  EXPECT_EQ(clock.Steady(), steady);
  clock.Advance(seconds(3));
  EXPECT_EQ(clock.Wall(), std::chrono::system_clock::from_time_t(1709618832));
  EXPECT_EQ(clock.Steady() - steady, seconds(3));
  // Wall time jumps back to the epoch, while the steady time keeps its three seconds.
  clock.SetWall(std::chrono::system_clock::from_time_t(0));
  EXPECT_EQ(clock.Wall(), std::chrono::system_clock::from_time_t(0));
  EXPECT_EQ(clock.Steady() - steady, seconds(3));
}

}  // namespace
}  // namespace svc::clock
