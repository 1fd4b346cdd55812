/*
 * Checks the health verdict without waiting or a database: each test fills HealthInputs by hand,
 * fixes one `now` and compares what EvaluateHealth returns. The first test starts from one healthy
 * state and changes a single part of the service per case, so a different verdict can only come
 * from that part. The second follows the lease object of the body from disabled, through held by
 * another instance, to held by this one. Ages are set from the same `now` that is passed in, so
 * the expected figures are exact.
 */
#include "internal/app/health_report.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using namespace std::chrono_literals;
using State = bll::LoopStatus::State;

TEST(EvaluateHealth, EachPartCanMakeItUnavailable) {
  const HealthClock::time_point now = HealthClock::now();
  // A healthy service: a fresh ping, a pausing refresh loop, loops sweeping.
  HealthInputs healthy;
  // One second old against the five of kPingFresh, so the ping counts.
  healthy.last_answer = now - 1s;
  healthy.refresh.state = State::kWaiting;
  healthy.refresh.until = now + 30s;
  healthy.loops = 2;

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below can capture nothing; `now` is handed to them
    // to set ages by.
    void (*change)(HealthInputs&, HealthClock::time_point now);
    int status;
    const char* reason;  // part of the body's reasons; nullptr: none expected
  };
  // The two overrun cases sit one second either side of kLoopSlack: 4s late passes, 6s late fails
  // and shows its age in the reason.
  const Case cases[] = {
      {"healthy", [](HealthInputs&, HealthClock::time_point) {}, 200, nullptr},
      {"working refresh loop, however long",
       [](HealthInputs& in, HealthClock::time_point now) {
         in.refresh.state = State::kWorking;
         // Work has no deadline here, so even an hour of it keeps the loop healthy.
         in.refresh.since = now - 1h;
       },
       200, nullptr},
      {"pause overrun within the slack",
       [](HealthInputs& in, HealthClock::time_point now) { in.refresh.until = now - 4s; }, 200,
       nullptr},
      {"pause overrun past the slack",
       [](HealthInputs& in, HealthClock::time_point now) { in.refresh.until = now - 6s; }, 503,
       "refresh loop: its pause ended 6.0s ago"},
      {"refresh loop ended",
       [](HealthInputs& in, HealthClock::time_point) { in.refresh.state = State::kEnded; }, 503,
       "refresh loop: ended"},
      {"stale ping with the driver's error",
       [](HealthInputs& in, HealthClock::time_point now) {
         // 7s is past kPingFresh, and the driver's error is appended to the age. The next case
         // shows that an error alone, with an answer 1s old, changes nothing.
         in.last_answer = now - 7s;
         in.last_error = "No suitable servers found";
       },
       503, "database: last answer to a ping 7.0s ago: No suitable servers found"},
      {"a failed ping while the last answer is fresh",
       [](HealthInputs& in, HealthClock::time_point) { in.last_error = "timed out"; }, 200,
       nullptr},
      {"no ping answered yet",
       [](HealthInputs& in, HealthClock::time_point) { in.last_answer.reset(); }, 503,
       "database: no answer to a ping yet"},
      {"a stalled event loop", [](HealthInputs& in, HealthClock::time_point) { in.stalled = 1; },
       503, "http: 1 of 2 event loops stalled"},
      {"stopping", [](HealthInputs& in, HealthClock::time_point) { in.stopping = true; }, 503,
       "stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one change from leaking into the next.
    HealthInputs in = healthy;
    c.change(in, now);
    const HealthReport report = EvaluateHealth(in, now);
    EXPECT_EQ(report.status, c.status);
    if (c.reason == nullptr) {
      // The empty array is part of the match, so a body that says ok yet lists a reason fails.
      EXPECT_NE(report.body.find(R"("status":"ok","reasons":[])"), std::string::npos)
          << report.body;
    } else {
      // The quote after the bracket demands at least one reason; which one is checked next.
      EXPECT_NE(report.body.find(R"("status":"unavailable","reasons":[")"), std::string::npos)
          << report.body;
      EXPECT_NE(report.body.find(c.reason), std::string::npos) << report.body;
    }
  }
}

TEST(EvaluateHealth, TheBodyShowsTheLease) {
  const HealthClock::time_point now = HealthClock::now();
  HealthInputs in;
  in.last_answer = now - 250ms;
  in.refresh.state = State::kWaiting;
  in.refresh.until = now + 1s;
  in.loops = 2;
  // The whole body is compared, so an added field or a changed field order fails here.
  EXPECT_EQ(EvaluateHealth(in, now).body,
            R"({"status":"ok","reasons":[],"database":{"ok":true,"answered_ms_ago":250},)"
            R"("refresh":{"ok":true,"state":"waiting","lease":{"enabled":false}},)"
            R"("http":{"loops":2,"stalled":0}})");
  in.refresh.lease = true;
  in.refresh.instance = "host-1-a";
  in.refresh.other = "host-2-b";
  EXPECT_NE(
      EvaluateHealth(in, now).body.find(
          R"("lease":{"enabled":true,"holder":false,"instance":"host-1-a","held_by":"host-2-b"})"),
      std::string::npos);
  in.refresh.holder = true;
  // With no other holder, held_by is left out of the JSON, not written as empty text.
  in.refresh.other.clear();
  EXPECT_NE(EvaluateHealth(in, now).body.find(
                R"("lease":{"enabled":true,"holder":true,"instance":"host-1-a"})"),
            std::string::npos);
}

}  // namespace
}  // namespace app
