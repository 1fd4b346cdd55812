/*
 * Tests the ASCII, decimal, RFC 3339 and base64 helpers through their public functions.
 * Table-driven cases use SCOPED_TRACE so that a failure names its row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "service/base/text/ascii.h"
#include "service/base/text/base64.h"
#include "service/base/text/decimal.h"
#include "service/base/text/rfc3339.h"

namespace svc::text {
namespace {

// Bytes outside the ASCII letters must come through unchanged, and comparison must not treat
// accented letters as case variants.
TEST(AsciiTest, CaseOfLettersOnly) {
  EXPECT_EQ(ToLowerAscii("Content-TYPE é"), "content-type é");
  EXPECT_EQ(ToUpperAscii("get \xc3\xa9"), "GET \xc3\xa9");  // UTF-8 bytes are left alone
  EXPECT_TRUE(EqualFoldAscii("Text/Event-Stream", "text/event-stream"));
  EXPECT_FALSE(EqualFoldAscii("text/event-streams", "text/event-stream"));
  EXPECT_FALSE(EqualFoldAscii("\xc3\xa9", "\xc3\x89"));  // é and É differ beyond ASCII
}

TEST(AsciiTest, TrimBlanksCutsSpacesAndTabsOnly) {
  EXPECT_EQ(TrimBlanks(" \t chunked \t"), "chunked");
  EXPECT_EQ(TrimBlanks("a b"), "a b");
  // A text of nothing but blanks takes the helper's npos branch and must come back empty.
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\r\nx\v"), "\r\nx\v");  // other control characters stay
}

TEST(AsciiTest, TrimSpaceCutsEveryAsciiWhiteSpace) {
  // Both ends hold all six white space characters, while the space between x and y must stay.
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\f\v\n\r\t "), "x y");
  EXPECT_EQ(TrimSpace("\n\r"), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // white space beyond ASCII stays
  EXPECT_EQ(TrimLeftSpace(" \tx \t"), "x \t");
  EXPECT_EQ(TrimRightSpace(" \tx \t"), " \tx");
  EXPECT_EQ(TrimRightSpace(" \t"), "");
}

// The table holds the accepted forms, leading zeros included, and then texts that must fail as a
// whole, even where a valid number starts them, as in "1x".
TEST(DecimalTest, WholeTextOnly) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt},  // out of range
      {"", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
      {"-", std::nullopt},
  };
  // Each text goes through both overloads, which must agree; the C string one forwards to the
  // other after its null check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal<long long>(std::string_view(c.text)), c.value);
    EXPECT_EQ(ParseDecimal<long long>(c.text), c.value);  // as a C string
  }
  EXPECT_EQ(ParseDecimal<long long>(static_cast<const char*>(nullptr)), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::uint64_t>("-1"), std::nullopt);  // unsigned: no sign
  EXPECT_EQ(ParseDecimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // 65536 is one more than a 16-bit unsigned short can hold, so the range check depends on the
  // requested type.
  EXPECT_EQ(ParseDecimal<unsigned short>("65536"), std::nullopt);
}

// Covers zero, eastern and western offsets, the trimmed fraction, and year padding. An offset of
// -1050 seconds is -17.5 minutes and must print as -00:17, cut toward zero.
TEST(RFC3339Test, LocalTimeWithFractionAndOffset) {
  struct Case {
    const char* name;
    int year;
    long offset;  // seconds east of UTC
    int millis;
    const char* want;
  } cases[] = {
      {"UTC", 2024, 0, 0, "2024-03-09T07:05:03Z"},
      {"east", 2024, 8 * 3600, 0, "2024-03-09T07:05:03+08:00"},
      {"west with minutes", 2024, -(3 * 3600 + 30 * 60), 0, "2024-03-09T07:05:03-03:30"},
      {"fraction without trailing zeros", 2024, 0, 120, "2024-03-09T07:05:03.12Z"},
      {"seconds of the offset dropped", 1900, -(17 * 60 + 30), 7, "1900-03-09T07:05:03.007-00:17"},
      {"four-digit year", 5, 0, 0, "0005-03-09T07:05:03Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so 2 below means March. Year 5 is stored
    // as -1895.
    local.tm_year = c.year - 1900;
    local.tm_mon = 2;
    local.tm_mday = 9;
    local.tm_hour = 7;
    local.tm_min = 5;
    local.tm_sec = 3;
    local.tm_gmtoff = c.offset;
    EXPECT_EQ(FormatRFC3339(local, c.millis), c.want);
  }
}

TEST(Base64Test, EncodesAndDecodesWithPadding) {
  // "f", "fo" and "foo" cover two, one and no padding characters. The binary row gives its length
  // explicitly, since its first byte is NUL and would end a C string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"user:p@ss", "dXNlcjpwQHNz"},
      {std::string("\x00\xff\x10", 3), "AP8Q"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes);
  }
}

TEST(Base64Test, RefusesWhatIsNotExactlyBase64) {
  // "Zg=", "Zg" and "Zm9v Zg==" fail on length. The others have a length divisible by 4 and fail
  // the alphabet check, as an '=' outside the final padding does.
  for (const char* text : {"Zg=", "Zg", "Z===", "Zm=v", "Zm9v Zg==", "Zm9*", "=Zm9", "Zg==Zg=="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace svc::text
