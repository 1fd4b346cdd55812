/*
 * Checks Cursor over in-memory sources: LEB128 decoding, failures that stick, and jumps in both
 * directions through a small window. The first two tests run tables of cases with a fresh source
 * and cursor for each; the third drives one cursor through a series of seeks and reads.
 */
#include "service/base/debuginfo/cursor.h"

#include <gtest/gtest.h>

#include <string>

namespace svc::debuginfo {
namespace {

using namespace std::string_literals;

// Decodes the same bytes as unsigned and as signed. For e5 8e 26 both give 0x65 + (0x0e << 7) +
// (0x26 << 14) = 101 + 1792 + 622592 = 624485; they differ when the last byte has bit 0x40 set.
TEST(CursorTest, Leb128) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
  } cases[] = {
      {"zero", "\x00"s, 0, 0},
      {"one byte", "\x02"s, 2, 2},
      {"sign bit of one byte", "\x7f"s, 127, -1},
      {"two bytes", "\x80\x01"s, 128, 128},
      {"624485", "\xe5\x8e\x26"s, 624485, 624485},
      {"-123456", "\xc0\xbb\x78"s, 1973696, -123456},
      {"all 64 bits", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, ~std::uint64_t{0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = MemoryRange(c.bytes);
    Cursor in(*source);
    EXPECT_EQ(in.Uleb(), c.unsigned_value);
    EXPECT_TRUE(in.ok());
    EXPECT_TRUE(in.AtEnd());
    // Seek() is enough here: standing at the end is not a failure.
    in.Seek(0);
    EXPECT_EQ(in.Sleb(), c.signed_value);
    EXPECT_TRUE(in.ok());
  }
}

// Every read past the end fails the cursor, gives 0 or nothing, and the failure sticks.
TEST(CursorTest, ReadsPastTheEndFailAndStayFailed) {
  struct Case {
    const char* name;
    std::string bytes;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*read)(Cursor&);
  } cases[] = {
      {"u32 of three bytes", "\x01\x02\x03"s, [](Cursor& in) { EXPECT_EQ(in.U32(), 0u); }},
      {"u64 of seven bytes", "1234567"s, [](Cursor& in) { EXPECT_EQ(in.U64(), 0u); }},
      {"leb128 cut short", "\x80\x80"s, [](Cursor& in) { EXPECT_EQ(in.Uleb(), 0u); }},
      {"leb128 of eleven bytes", std::string(10, '\x80') + "\x01"s,
       [](Cursor& in) { EXPECT_EQ(in.Uleb(), 0u); }},
      {"string without its NUL", "abc"s, [](Cursor& in) { EXPECT_EQ(in.CString(), ""); }},
      {"skip past the end", "abc"s, [](Cursor& in) { in.Skip(4); }},
      {"seek past the end", "abc"s, [](Cursor& in) { in.Seek(4); }},
      {"huge skip", "abc"s, [](Cursor& in) { in.Skip(~std::uint64_t{0}); }},
      {"read of an empty section", ""s, [](Cursor& in) { EXPECT_EQ(in.U8(), 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = MemoryRange(c.bytes);
    Cursor in(*source);
    c.read(in);
    EXPECT_FALSE(in.ok());
    EXPECT_TRUE(in.AtEnd());
    // The offset is valid, yet Seek() does not restore ok_.
    in.Seek(0);
    EXPECT_EQ(in.U8(), 0u) << "a failed cursor stays failed";
    // Works for the empty section too, since an offset equal to the size is allowed.
    in.Reset(0);
    EXPECT_TRUE(in.ok()) << "until it is reset";
  }
}

TEST(CursorTest, ReadsAcrossWindowsAndBackwards) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
  bytes += "a string longer than the window";
  bytes += '\0';
  auto source = MemoryRange(bytes);
  Cursor in(*source, 16);  // the smallest window: most reads straddle two
  // The window is filled from the offset read, not from a multiple of 16, so it now covers bytes
  // 14 to 29.
  in.Seek(14);
  EXPECT_EQ(in.U32(), 0x11100f0eu);
  // Offset 3 lies before the window's start, which forces a reload.
  in.Seek(3);
  EXPECT_EQ(in.U16(), 0x0403u);
  // The string takes 32 bytes with its NUL, so it needs two loads.
  in.Seek(100);
  EXPECT_EQ(in.CString(), "a string longer than the window");
  in.Seek(100);
  // Only eight characters are kept, but the rest is consumed, which the AtEnd() check below relies
  // on.
  EXPECT_EQ(in.CString(8), "a string") << "cut at the longest kept";
  EXPECT_TRUE(in.AtEnd());
  in.Seek(90);
  std::uint8_t out[10];
  ASSERT_TRUE(in.Read(out));
  EXPECT_EQ(out[0], 90);
  EXPECT_EQ(out[9], 99);
  EXPECT_TRUE(in.ok());
}

}  // namespace
}  // namespace svc::debuginfo
