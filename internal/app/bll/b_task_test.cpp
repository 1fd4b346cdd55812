#include "internal/app/bll/b_task.h"

#include <gtest/gtest.h>

namespace app::bll {
namespace {

TEST(MakeSortableNameTest, StoredNames) {
  struct Case {
    std::string stored;
    std::optional<std::string> written;  // nullopt: skipped
    std::string error_part;              // non-empty: an error naming this
  };
  const Case cases[] = {
      {"pump-7", "pump-007", ""},
      {"pump-07", "pump-007", ""},
      {"pump-0007", "pump-007", ""},
      {"pump-1234", "pump-1234", ""},
      {"pump-007", "pump-007", ""},
      {"area-3-pump-12", "area-3-pump-012", ""},
      {"pump-+7", "pump-007", ""},
      {"pump--7", "pump--007", ""},
      {"-7", "-007", ""},
      {"pump-9223372036854775807", "pump-9223372036854775807", ""},
      {"pump", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"pump-", std::nullopt, "parsing \"\": invalid syntax"},
      {"pump-+", std::nullopt, "parsing \"+\": invalid syntax"},
      {"pump-7a", std::nullopt, "parsing \"7a\": invalid syntax"},
      {"pump- 7", std::nullopt, "parsing \" 7\": invalid syntax"},
      {"pump-7.5", std::nullopt, "parsing \"7.5\": invalid syntax"},
      {"pump-1_000", std::nullopt, "invalid syntax"},
      {"pump-٣", std::nullopt, "invalid syntax"},  // not an ASCII digit
      {"pump-9223372036854775808", std::nullopt, "value out of range"},
      {"pump-99999999999999999999", std::nullopt,
       "parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    svc::errors::Result<std::optional<std::string>> got = MakeSortableName(c.stored);
    if (c.error_part.empty()) {
      ASSERT_TRUE(got.ok()) << got.error()->Error();
      EXPECT_EQ(got.value(), c.written);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error()->Error().find(c.error_part), std::string::npos) << got.error()->Error();
    }
  }
}

}  // namespace
}  // namespace app::bll
