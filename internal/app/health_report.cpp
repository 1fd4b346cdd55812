/*
 * Turns a snapshot of health inputs and a given time into the status code, the reasons and the
 * JSON body. Nothing is read from a clock or changed outside the result, so equal inputs give
 * equal reports. One reason is enough for a 503; the reasons come in the order stopping, database,
 * refresh loop, HTTP loops.
 */
#include "internal/app/health_report.h"

#include <vector>

#include "service/base/format/format.h"
#include "service/json/writer.h"

namespace app {
namespace {

using bll::LoopStatus;

// Cuts off fractions: 1999.9 ms gives 1999.
std::int64_t Milliseconds(HealthClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One decimal is kept: 2340 ms gives 2.3s.
std::string Seconds(HealthClock::duration d) {
  return svc::format::Format("{:.1f}s", std::chrono::duration<double>(d).count());
}

const char* StateName(LoopStatus::State state) {
  switch (state) {
    case LoopStatus::State::kStarting:
      return "starting";
    case LoopStatus::State::kWorking:
      return "working";
    case LoopStatus::State::kWaiting:
      return "waiting";
    case LoopStatus::State::kEnded:
      return "ended";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn about a state left out.
  return "unknown";
}

// What is wrong with the refresh loop, if anything.
std::optional<std::string> RefreshProblem(const LoopStatus& refresh, HealthClock::time_point now) {
  if (refresh.state == LoopStatus::State::kEnded) return "refresh loop: ended";
  // Only an overdue pause counts. A loop that is starting or working is not judged by time, so a
  // long pass is no problem here. With a pause until second 100 and a slack of 5 s, second 105
  // still passes and 106 does not.
  if (refresh.state == LoopStatus::State::kWaiting && now > refresh.until + kLoopSlack) {
    return "refresh loop: its pause ended " + Seconds(now - refresh.until) +
           " ago and it has not come back";
  }
  return std::nullopt;
}

}  // namespace

HealthReport EvaluateHealth(const HealthInputs& in, HealthClock::time_point now) {
  std::vector<std::string> reasons;
  if (in.stopping) reasons.emplace_back("stopping");

  // An age of exactly kPingFresh is still fresh.
  const bool database_ok = in.last_answer && now - *in.last_answer <= kPingFresh;
  if (!database_ok) {
    std::string reason = in.last_answer ? "database: last answer to a ping " +
                                              Seconds(now - *in.last_answer) + " ago"
                                        : std::string("database: no answer to a ping yet");
    // The last error shows only once the answer is too old; a failed ping after a fresh answer
    // leaves the database ok and adds no reason.
    if (!in.last_error.empty()) reason += ": " + in.last_error;
    reasons.push_back(std::move(reason));
  }

  const LoopStatus& refresh = in.refresh;
  // LoopProblems evaluates the same rule with the same now, so this flag and the reasons agree.
  const bool refresh_ok = !RefreshProblem(refresh, now);
  for (std::string& problem : LoopProblems(in, now)) reasons.push_back(std::move(problem));

  HealthReport report;
  report.status = reasons.empty() ? 200 : 503;
  // The writer fills report.body directly, so each Begin below needs its End before the report is
  // returned.
  svc::json::Writer w(report.body);
  w.BeginObject();
  w.Key("status");
  w.String(reasons.empty() ? "ok" : "unavailable");
  w.Key("reasons");
  w.BeginArray();
  for (const std::string& reason : reasons) w.String(reason);
  w.EndArray();
  w.Key("database");
  w.BeginObject();
  w.Key("ok");
  w.Bool(database_ok);
  // Left out when no ping was ever answered, as there is no age to give.
  if (in.last_answer) {
    w.Key("answered_ms_ago");
    w.Int(Milliseconds(now - *in.last_answer));
  }
  w.EndObject();
  w.Key("refresh");
  w.BeginObject();
  w.Key("ok");
  w.Bool(refresh_ok);
  w.Key("state");
  w.String(StateName(refresh.state));
  w.Key("lease");
  w.BeginObject();
  w.Key("enabled");
  w.Bool(refresh.lease);
  if (refresh.lease) {
    w.Key("holder");
    w.Bool(refresh.holder);
    w.Key("instance");
    w.String(refresh.instance);
    // Another holder is named only when this instance lacks the lease and knows who has it.
    if (!refresh.holder && !refresh.other.empty()) {
      w.Key("held_by");
      w.String(refresh.other);
    }
  }
  w.EndObject();
  w.EndObject();
  w.Key("http");
  w.BeginObject();
  w.Key("loops");
  w.Uint(in.loops);
  w.Key("stalled");
  w.Uint(in.stalled);
  w.EndObject();
  w.EndObject();
  // Moved last, because the status and the body above still read the list.
  report.reasons = std::move(reasons);
  return report;
}

std::vector<std::string> LoopProblems(const HealthInputs& in, HealthClock::time_point now) {
  std::vector<std::string> problems;
  if (std::optional<std::string> problem = RefreshProblem(in.refresh, now)) {
    problems.push_back(std::move(*problem));
  }
  // A single stalled loop is enough: 1 of 4 gives "http: 1 of 4 event loops stalled".
  if (in.stalled > 0) {
    problems.push_back(
        svc::format::Format("http: {} of {} event loops stalled", in.stalled, in.loops));
  }
  return problems;
}

}  // namespace app
