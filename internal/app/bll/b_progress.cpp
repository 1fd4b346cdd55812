#include "internal/app/bll/b_progress.h"

#include "service/base/format/format.h"

namespace app::bll {

PassProgress::PassProgress(Clock::time_point start, std::chrono::seconds every)
    : start_(start), every_(every), next_(start + every) {}

std::optional<std::string> PassProgress::Due(Clock::time_point now, std::int64_t read,
                                             std::int64_t written) {
  if (now < next_) return std::nullopt;
  while (next_ <= now) next_ += every_;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  return svc::format::Sprintf(
      "更新名称进行中: 已读取 %d 个, 已写入 %d 个, 每秒 %.0f 个, 已用时 %.0fs", read, written,
      static_cast<double>(written) / seconds, seconds);
}

}  // namespace app::bll
