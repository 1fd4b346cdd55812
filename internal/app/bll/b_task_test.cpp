/*
 * Pins down how a stored name becomes its sortable form and which configured widths are accepted.
 * Tables feed MakeSortableName and NameWidth directly, so no database, thread or clock takes part.
 * MakeSortableName has three outcomes, and the tests keep them apart: a rewritten name, an empty
 * optional for a name to skip, and an error for a last part that is not a 64-bit number.
 */
#include "internal/app/bll/b_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace app::bll {
namespace {

TEST(MakeSortableNameTest, StoredNames) {
  struct Case {
    std::string stored;
    std::optional<std::string> written;  // nullopt: skipped
    std::string error_part;              // non-empty: an error naming this
  };
  // The split is at the last "-", which stays in the prefix: "pump--7" gives "pump--" and 7, so
  // the number parsed is never negative. "pump-0007" parses to 7 and is padded afresh to "007",
  // which shortens it. A plus sign is accepted and dropped. The two overflow cases lie one above
  // the signed 64-bit maximum and well beyond it.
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
    // An empty error_part means success is expected, including the skipped names, whose result is
    // ok but holds no string.
    if (c.error_part.empty()) {
      // ASSERT, because the next line reads the value, which only a successful result has; a
      // failure ends the whole test, not just this case.
      ASSERT_TRUE(got.ok()) << got.error()->Error();
      EXPECT_EQ(got.value(), c.written);
    } else {
      ASSERT_FALSE(got.ok());
      // Looks for a fragment, so the wording around it may change freely.
      EXPECT_NE(got.error()->Error().find(c.error_part), std::string::npos) << got.error()->Error();
    }
  }
}

TEST(MakeSortableNameTest, NamesByWidth) {
  struct Case {
    std::string stored;
    int width;
    std::string written;
  };
  // The limit is on the parsed value, not on the count of characters: 27 zeros before 42 still
  // parse, and width 20 then writes 18 zeros and 42. The largest 64-bit number has 19 digits, so
  // width 19 leaves it as it is and width 20 adds one zero.
  const Case cases[] = {
      {"pump-7", 6, "pump-000007"},
      {"pump-1234", 6, "pump-001234"},
      {"area-3-pump-12", 6, "area-3-pump-000012"},
      {"pump-1234567", 6, "pump-1234567"},  // longer than the width: never cut
      {"pump-123456", 6, "pump-123456"},
      {"pump-0000007", 6, "pump-000007"},  // leading zeros are parsed away, then padded again
      {"pump-000000000000000000000000042", 20, "pump-00000000000000000042"},
      {"pump-0", 6, "pump-000000"},
      {"pump-+7", 6, "pump-000007"},
      {"pump--7", 6, "pump--000007"},
      {"pump-7", 3, "pump-007"},
      {"pump-7", 20, "pump-00000000000000000007"},
      {"pump-9223372036854775807", 19, "pump-9223372036854775807"},
      {"pump-9223372036854775807", 20, "pump-09223372036854775807"},
      // A width outside 3 to 20 counts as the nearer bound.
      {"pump-7", 0, "pump-007"},
      {"pump-7", -6, "pump-007"},
      {"pump-7", 21, "pump-00000000000000000007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " width " + std::to_string(c.width));
    svc::errors::Result<std::optional<std::string>> got = MakeSortableName(c.stored, c.width);
    ASSERT_TRUE(got.ok()) << got.error()->Error();
    EXPECT_EQ(got.value(), c.written);
  }
  // What the rule skips or refuses does not depend on the width.
  for (int width : {3, 6, 20}) {
    SCOPED_TRACE(width);
    // Skipped is not refused: without a "-" the result is ok and empty, while the two names below
    // give errors.
    EXPECT_EQ(MakeSortableName("gateway", width).value(), std::nullopt);
    EXPECT_FALSE(MakeSortableName("pump-7a", width).ok());
    EXPECT_FALSE(MakeSortableName("pump-9223372036854775808", width).ok());
  }
}

// The reason for the width: numbers up to its digits sort on "_name" as they count.
TEST(MakeSortableNameTest, NumbersWithinTheWidthSortAsText) {
  // Must stay in ascending order, since the check below compares the text order with the order of
  // this list. 999999 is the largest number that fits width 6; a 1000000 would sort before it as
  // text and fail there.
  const std::int64_t numbers[] = {0, 7, 99, 100, 250, 999, 1000, 65535, 999999};
  for (int width : {6, 20}) {
    SCOPED_TRACE(width);
    std::vector<std::string> sortable;
    for (std::int64_t n : numbers) {
      sortable.push_back(*MakeSortableName("pump-" + std::to_string(n), width).value());
    }
    EXPECT_TRUE(std::is_sorted(sortable.begin(), sortable.end()));
  }
  // Three digits do not reach: "pump-1000" sorts before "pump-999".
  EXPECT_LT(*MakeSortableName("pump-1000").value(), *MakeSortableName("pump-999").value());
}

TEST(NameWidthTest, ConfiguredWidths) {
  struct Case {
    int configured;
    int width;  // 0: refused
  };
  // Covers both ends of the allowed range and the values just outside it, with 0 as the one
  // exception, which maps to 3. The last entry is the smallest int, written as a subtraction
  // because 2147483648 does not fit an int literal.
  const Case cases[] = {
      {0, 3}, {3, 3}, {6, 6}, {20, 20}, {1, 0}, {2, 0}, {21, 0}, {-1, 0}, {-2147483647 - 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    svc::errors::Result<int> got = NameWidth(c.configured);
    if (c.width != 0) {
      ASSERT_TRUE(got.ok()) << got.error()->Error();
      EXPECT_EQ(got.value(), c.width);
    } else {
      ASSERT_FALSE(got.ok());
    }
  }
  // Compares the whole message, so a change to its wording, the key's name or either bound has to
  // be made here too.
  EXPECT_EQ(NameWidth(21).error()->Error(),
            "Refresh.Width 21 is out of range: allowed 3 to 20 (0 or absent: 3)");
}

}  // namespace
}  // namespace app::bll
