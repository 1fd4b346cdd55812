/*
 * Times a refresh pass and decides when it should log how far it has come. Pass reads the clock
 * and hands the time to PassProgress, which takes it as an argument and so can be tested without
 * waiting.
 */
#include "internal/app/bll/b_progress.h"

#include "service/base/format/format.h"
#include "service/logger/logger.h"

namespace app::bll {

PassProgress::PassProgress(Clock::time_point start, std::chrono::seconds every)
    : start_(start), every_(every), next_(start + every) {}

std::optional<std::string> PassProgress::Due(Clock::time_point now, std::int64_t read,
                                             std::int64_t written) {
  // A late call yields one line and skips the missed slots: with next_ at 20 s and a call at 35 s,
  // next_ moves to 40 s.
  if (now < next_) return std::nullopt;
  while (next_ <= now) next_ += every_;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  return svc::format::Format(
      "更新名称进行中: 已读取 {} 个, 已写入 {} 个, 每秒 {:.0f} 个, 已用时 {:.0f}s", read, written,
      static_cast<double>(written) / seconds, seconds);
}

Pass::Pass(const svc::store::Client& db, const std::string& database,
           const svc::clock::Clock& clock, PassStats& stats)
    : clock_(clock),
      stats_(stats),
      start_(clock.Steady()),
      progress_(start_),
      collection_(db.Database(database).Collection("node")) {}

void Pass::Report(std::int64_t read, std::int64_t written) {
  if (std::optional<std::string> line = progress_.Due(clock_.Steady(), read, written)) {
    svc::logger::Infof("{}", *line);
  }
}

// May run twice, since the destructor calls it too; the later call overwrites the duration.
void Pass::Finish() {
  stats_.seconds = std::chrono::duration<double>(clock_.Steady() - start_).count();
}

}  // namespace app::bll
