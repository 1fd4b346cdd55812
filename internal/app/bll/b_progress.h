// The progress of a long refresh pass: a pass that is still running `every` (10 s) after it
// began says how far it is, and again every `every` after that, so that an operator watching a
// large collection sees it move. Used by the pass's own thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace app::bll {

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

}  // namespace app::bll
