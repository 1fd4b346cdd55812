// What every refresh pass shares: its statistics, the progress lines of a long pass, and the
// set-up around it (Pass). A pass that is still running `every` (10 s) after it began says how
// far it is, and again every `every` after that, so that an operator watching a large collection
// sees it move. Used by the pass's own thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "service/base/clock/clock.h"
#include "service/base/contextx/context.h"
#include "service/store/client.h"

namespace app::bll {

// What one pass did, for whoever watches the passes (the metrics).
struct PassStats {
  bool read_ok = false;        // the node list could be read
  std::int64_t read = 0;       // nodes read
  std::int64_t written = 0;    // names written
  std::int64_t failed = 0;     // writes the database refused
  std::int64_t unchanged = 0;  // names already right, not written (bulk passes only)
  double seconds = 0;          // the pass's duration
};

class PassProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PassProgress(Clock::time_point start,
                        std::chrono::seconds every = std::chrono::seconds(10));

  // The line to log at `now`, when one is due: nodes read, names written, the write rate and the
  // time since the start. Nothing otherwise.
  [[nodiscard]] std::optional<std::string> Due(Clock::time_point now, std::int64_t read,
                                               std::int64_t written);

 private:
  Clock::time_point start_;
  std::chrono::seconds every_;
  Clock::time_point next_;
};

// One pass's surroundings: the collection "node" of the database, a context without a deadline,
// its progress lines, and its duration, written into the stats by Finish (or when the Pass ends).
class Pass {
 public:
  Pass(const svc::store::Client& db, const std::string& database, const svc::clock::Clock& clock,
       PassStats& stats);
  ~Pass() { Finish(); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  [[nodiscard]] const svc::store::Collection& collection() const { return collection_; }
  [[nodiscard]] const svc::contextx::Context& context() const { return context_; }
  // Logs how far the pass has come, when a line is due.
  void Report(std::int64_t read, std::int64_t written);
  // Sets stats.seconds to the time since the start.
  void Finish();

 private:
  const svc::clock::Clock& clock_;
  PassStats& stats_;
  const PassProgress::Clock::time_point start_;
  PassProgress progress_;
  const svc::contextx::Context context_;
  const svc::store::Collection collection_;
};

}  // namespace app::bll
