#include "service/base/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace svc::text {
namespace {

// The BSON conversion checks text with it: libbson's own check, with NUL bytes allowed, also
// takes C0 80 (an overlong NUL); IsValidUtf8 must not.
TEST(Utf8Test, IsValidUtf8AllowsNulBytesButNoOverlongForms) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII", "abc", true},
      {"NUL byte", std::string("a\0b", 3), true},
      {"two bytes", "\xc3\xa9", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"overlong NUL", "\xc0\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "a\xc3", false},
      {"lone continuation", "\x80", false},
      {"byte FF", "\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

// IsValidUtf8 spares callers the repair: it must say no exactly where ToValidUtf8 changes text.
TEST(Utf8Test, IsValidExactlyWhereTheRepairChangesNothing) {
  for (const std::string text :
       {"", "plain", "é资😀", "\u2028", "a\xffz", "\xe2\x82", "\x80", "\xc0\xaf", "\xed\xa0\x80",
        "\xf4\x90\x80\x80", "ok\xf0\x9f\x98"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(IsValidUtf8(text), ToValidUtf8(text) == text);
  }
  EXPECT_TRUE(IsValidUtf8("é资😀"));
  EXPECT_FALSE(IsValidUtf8("a\xffz"));
}

TEST(Utf8Test, DecodeRuneAndAppendRuneRoundTrip) {
  struct Case {
    const char* name;
    std::string text;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"ASCII", "a", U'a', 1},
      {"two bytes", "\xc3\xa9", U'\u00e9', 2},
      {"three bytes", "\xe8\xb5\x84", U'\u8d44', 3},
      {"four bytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"truncated", "\xe8\xb5", kRuneError, 1},
      {"surrogate", "\xed\xa0\x80", kRuneError, 1},
      {"overlong", "\xc0\xaf", kRuneError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [rune, size] = DecodeRune(c.text, 0);
    EXPECT_EQ(rune, c.rune);
    EXPECT_EQ(size, c.size);
    if (size > 1) {
      std::string out;
      AppendRune(out, rune);
      EXPECT_EQ(out, c.text);
    }
  }
  std::string out;
  AppendRune(out, 0xD800);  // a surrogate cannot be encoded
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
}

}  // namespace
}  // namespace svc::text
