/*
 * Checks the shape and uniqueness of generated trace ids: the counter at the end, the time part in
 * the middle, and distinctness across threads. The fixture pins the time zone to UTC around each
 * test, because the time part is written in local time while the expected texts are in UTC. Time
 * zone and clock are process-wide, so what a test replaces it must put back.
 */
#include "service/web/middleware/trace_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

namespace svc::middleware {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Made before main, so it is the process's first id whatever order the tests run in.
const std::string first_id = NewTraceID();

// 2024-03-05 14:07:09 UTC.
const system_clock::time_point kBase = system_clock::from_time_t(1709647629);

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied, because the setenv below may invalidate the text getenv points to; had_tz_ keeps an
    // unset TZ apart from an empty one.
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(TraceTest, FirstIDOfTheProcessEndsInOne) {
  EXPECT_THAT(first_id, ::testing::EndsWith("-1"));
  EXPECT_THAT(first_id, ::testing::StartsWith("trace-id-" + std::to_string(getpid()) + "-"));
}

TEST_F(TraceTest, TimePartDropsTrailingZerosAndCutsTheFraction) {
  struct Case {
    const char* name;
    system_clock::duration offset;
    const char* want;
  } cases[] = {
      {"whole second has no dot", milliseconds(0), "2024.03.05.14.07.09"},
      {"trailing zero removed", milliseconds(120), "2024.03.05.14.07.09.12"},
      {"two trailing zeros removed", milliseconds(100), "2024.03.05.14.07.09.1"},
      {"leading zeros kept", milliseconds(5), "2024.03.05.14.07.09.005"},
      {"all three digits", milliseconds(999), "2024.03.05.14.07.09.999"},
      {"fraction below a millisecond is cut", std::chrono::microseconds(999999),
       "2024.03.05.14.07.09.999"},
      {"sub-millisecond only counts as zero", std::chrono::microseconds(900),
       "2024.03.05.14.07.09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For 5 ms the width stays 3, giving ".005"; for 120 ms one zero is dropped, giving ".12".
    // 999999 us is cut to 999 ms and does not carry into second 10.
    EXPECT_EQ(FormatTraceTime(kBase + c.offset), c.want);
  }
}

TEST_F(TraceTest, IDsOfTheSameMillisecondDifferInTheCounter) {
  const Clock previous = SetClock([] { return kBase + milliseconds(120); });
  const std::string a = NewTraceID();
  const std::string b = NewTraceID();
  // Restored before the assertions, since a failing ASSERT leaves the test at once.
  SetClock(previous);

  const std::string prefix = "trace-id-" + std::to_string(getpid()) + "-2024.03.05.14.07.09.12-";
  ASSERT_THAT(a, ::testing::StartsWith(prefix));
  ASSERT_THAT(b, ::testing::StartsWith(prefix));
  // Compares neighbours, not fixed numbers: first_id and other tests also advance the counter.
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST_F(TraceTest, ConcurrentCallersGetDistinctIDs) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own inner vector, and the outer one is never resized, so no
    // lock is needed.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(NewTraceID());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace svc::middleware
