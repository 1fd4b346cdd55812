/*
 * Looks up addresses in the synthetic unit and checks which function holds each one, what it is
 * called, and which call site is reported for inlined code.
 */
#include "service/base/debuginfo/dwarf_scope.h"

#include <gtest/gtest.h>

#include "service/base/debuginfo/dwarf_test_util.h"

namespace svc::debuginfo {
namespace {

using testing::SyntheticDwarf;

TEST(ScopeTest, FindsTheFunctionAndTheOutermostInlinedCall) {
  const SyntheticDwarf dwarf;
  const testing::MemorySections sections(dwarf);
  const DwarfReader reader(sections.View());
  Unit unit;
  ASSERT_TRUE(reader.OpenUnit(0, unit));
  // 0x1050 falls in the inlined range [0x1040, 0x1060), while 0x1060 is the first address back in
  // outer's own code. 0x1190 is past the last function's end at 0x1180 but below the unit's end at
  // 0x1200.
  struct Case {
    std::uint64_t pc;
    bool found;
    const char* function;
    bool inlined;
    std::uint64_t call_line;
  } cases[] = {
      {0x1010, true, "outer", false, 0},
      {0x1050, true, "outer", true, 42},
      {0x1060, true, "outer", false, 0},
      {0x1120, true, "_Z5otherv", false, 0},  // through the range list
      {0x1190, false, "", false, 0},          // in the unit, in no function
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pc);
    const Scope scope = FindScope(reader, unit, c.pc);
    EXPECT_EQ(scope.found, c.found);
    EXPECT_EQ(scope.inlined, c.inlined);
    EXPECT_EQ(scope.call_line, c.call_line);
    if (scope.inlined) {
      EXPECT_EQ(scope.call_file, 1u);
    }
    // Without a function there is no entry to name.
    if (scope.found) {
      EXPECT_EQ(FunctionName(reader, unit, scope.function), c.function);
    }
  }
}

}  // namespace
}  // namespace svc::debuginfo
