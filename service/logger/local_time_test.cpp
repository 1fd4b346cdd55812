/*
 * Checks LocalTime against direct localtime_r calls while the second and the zone change between
 * calls, then from four threads at once. TZ belongs to the whole process, so the threads start and
 * are joined inside one ScopedZone, which leaves it alone while they run.
 */
#include "service/logger/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace svc::logger {
namespace {

// Sets the process's local zone and restores the previous one.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // had_ tells an unset TZ from an empty one; old_ is empty for both.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::tm Reference(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

void ExpectSameTime(const std::tm& got, const std::tm& want) {
  EXPECT_EQ(got.tm_year, want.tm_year);
  EXPECT_EQ(got.tm_mon, want.tm_mon);
  EXPECT_EQ(got.tm_mday, want.tm_mday);
  EXPECT_EQ(got.tm_hour, want.tm_hour);
  EXPECT_EQ(got.tm_min, want.tm_min);
  EXPECT_EQ(got.tm_sec, want.tm_sec);
  EXPECT_EQ(got.tm_wday, want.tm_wday);
  EXPECT_EQ(got.tm_yday, want.tm_yday);
  EXPECT_EQ(got.tm_isdst, want.tm_isdst);
  EXPECT_EQ(got.tm_gmtoff, want.tm_gmtoff);
  EXPECT_STREQ(got.tm_zone, want.tm_zone);
}

// The cache must never hand out the conversion of another second or of another zone: the same
// second is asked for again right after the zone changed.
TEST(LocalTimeTest, MatchesLocaltimeAcrossSecondsAndZones) {
  // 1710054000 is 07:00 UTC on a second Sunday of March, the very second at which the EST5EDT rule
  // jumps from 02:00 to 03:00.
  const std::time_t seconds[] = {1709618829, 1709618829, 1709618830, -1, 0, 1710054000};
  const char* zones[] = {"UTC0", "CST-8", "NST3:30", "EST5EDT,M3.2.0,M11.1.0", "CST-8"};
  for (const char* zone : zones) {
    ScopedZone scoped(zone);
    for (std::time_t t : seconds) {
      SCOPED_TRACE(std::string(zone) + " at " + std::to_string(t));
      ExpectSameTime(LocalTime(t), Reference(t));
    }
  }
  // Back and forth within the same second.
  const std::time_t t = 1709618829;
  {
    ScopedZone scoped("UTC0");
    EXPECT_EQ(LocalTime(t).tm_hour, 6);
  }
  {
    // POSIX offsets count westward, so CST-8 is eight hours ahead of UTC and 6 becomes 14. Only
    // the zone differs from the previous call: a cache keyed on the second alone would still
    // answer 6.
    ScopedZone scoped("CST-8");
    EXPECT_EQ(LocalTime(t).tm_hour, 14);
  }
  {
    ScopedZone scoped("UTC0");
    EXPECT_EQ(LocalTime(t).tm_hour, 6);
  }
}

TEST(LocalTimeTest, EveryThreadGetsTheRightSecond) {
  ScopedZone scoped("CST-8");
  constexpr int kThreads = 4;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &wrong] {
      for (int n = 0; n < 2000; ++n) {
        // Dividing by 3 repeats a second on consecutive calls, so both hits and misses occur; the
        // factor i + 1 spreads the threads out, thread 0 stepping by 1 second and thread 3 by 4.
        const std::time_t t = 1709618829 + (n / 3) * (i + 1);
        const std::tm got = LocalTime(t);
        const std::tm want = Reference(t);
        if (got.tm_sec != want.tm_sec || got.tm_min != want.tm_min || got.tm_hour != want.tm_hour ||
            got.tm_mday != want.tm_mday) {
          ++wrong[i];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(wrong[i], 0) << "thread " << i;
}

}  // namespace
}  // namespace svc::logger
