// The service's health as the health path answers it: 200 or 503 and a small JSON body, judged
// from what the service's parts last told. Healthy when the service is not stopping, the database
// answered a ping within kPingFresh, the refresh loop keeps its schedule (it is working, in
// database calls that the driver bounds, or its pause has not overrun by more than kLoopSlack),
// and no HTTP event loop has missed its sweeps (Server::StalledLoops). Pure: a function of its
// inputs and the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/bll/b_task.h"

namespace app {

using HealthClock = std::chrono::steady_clock;

// A ping answered within this long counts.
inline constexpr std::chrono::seconds kPingFresh{5};
// A refresh loop whose pause should have ended this long ago is stuck.
inline constexpr std::chrono::seconds kLoopSlack{5};

struct HealthInputs {
  bool stopping = false;                               // the graceful shutdown has begun
  std::optional<HealthClock::time_point> last_answer;  // the database's last answer to a ping
  std::string last_error;   // the error of the latest ping, when it failed
  bll::LoopStatus refresh;  // the refresh loop
  std::size_t loops = 0;    // HTTP event loops
  std::size_t stalled = 0;  // of which have missed their sweeps
};

struct HealthReport {
  int status = 200;                  // 200 healthy, 503 otherwise
  std::vector<std::string> reasons;  // why not healthy; empty when healthy
  std::string body;                  // JSON: {"status":"ok"|"unavailable","reasons":[...],...}
};

[[nodiscard]] HealthReport EvaluateHealth(const HealthInputs& in, HealthClock::time_point now);

// The part of the verdict about the service's own loops (the refresh loop, the HTTP event
// loops), which a restart could mend: the reasons, empty when they run. Ignores the database and
// `stopping`.
[[nodiscard]] std::vector<std::string> LoopProblems(const HealthInputs& in,
                                                    HealthClock::time_point now);

}  // namespace app
