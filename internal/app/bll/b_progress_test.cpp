#include "internal/app/bll/b_progress.h"

#include <gtest/gtest.h>

namespace app::bll {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PassProgress, SpeaksEveryTenSecondsOfALongPass) {
  const PassProgress::Clock::time_point start{};
  PassProgress progress(start);
  EXPECT_FALSE(progress.Due(start, 0, 0));
  EXPECT_FALSE(progress.Due(start + milliseconds(9999), 5000, 100));
  EXPECT_EQ(progress.Due(start + seconds(10), 5000, 200),
            "更新名称进行中: 已读取 5000 个, 已写入 200 个, 每秒 20 个, 已用时 10s");
  EXPECT_FALSE(progress.Due(start + seconds(15), 5000, 300));
  // A node that took long: one line, and the next one ten seconds on from the schedule.
  EXPECT_EQ(progress.Due(start + seconds(35), 5000, 3500),
            "更新名称进行中: 已读取 5000 个, 已写入 3500 个, 每秒 100 个, 已用时 35s");
  EXPECT_FALSE(progress.Due(start + seconds(39), 5000, 3900));
  EXPECT_TRUE(progress.Due(start + seconds(40), 5000, 4000));
}

}  // namespace
}  // namespace app::bll
