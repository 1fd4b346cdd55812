/*
 * Checks the text conversions against exact values and exact error texts. Most cases sit in tables
 * that one loop walks: it turns the result into its error text, compares that with the expected
 * text, and compares the value only where the row expects success. Wording and quoting of the
 * errors are therefore part of what is checked, since configuration messages carry them. Rows
 * cluster around the edges of each range and grammar, so a changed limit or accepted form shows up
 * as a single named row.
 */
#include "service/config/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace svc::config {
namespace {

// The error's text; empty for a success.
template <class T>
std::string ErrorText(const errors::Result<T>& result) {
  // The error is read only on failure. Mapping success to empty text lets one comparison cover
  // both outcomes: an unexpected failure shows its message, and an unexpected success shows up as
  // a missing one.
  return result ? std::string() : result.error()->Error();
}

// Each row uses the default base 0, so prefixes and "_" are in force. The limits come in pairs:
// 2147483647 parses at 32 bits and 2147483648 does not, while -2147483648 still fits because the
// negative side reaches one further.
TEST(ParseIntTest, LiteralsPrefixesAndRanges) {
  struct Case {
    const char* text;
    int bits;
    // Rows that expect an error hold 0 here, and the loop does not compare it.
    std::int64_t want;
    const char* error;  // "" when the text must parse
  } cases[] = {
      {"8080", 32, 8080, ""},
      {"-42", 32, -42, ""},
      {"+7", 32, 7, ""},
      {"0x1F", 32, 31, ""},
      {"0X1f", 32, 31, ""},
      {"0o17", 32, 15, ""},
      {"017", 32, 15, ""},  // a leading 0 means octal
      {"0b101", 32, 5, ""},
      {"0", 32, 0, ""},
      {"1_000", 32, 1000, ""},
      {"0x_ff", 32, 255, ""},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"2147483648", 32, 0, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"9223372036854775808", 64, 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999999", 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"abc", 32, 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", 32, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 32, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"09", 32, 0, "strconv.ParseInt: parsing \"09\": invalid syntax"},  // 9 is not octal
      {"1.5", 32, 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {" 1", 32, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1__0", 32, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_1", 32, 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_", 32, 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"0x", 32, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the trace is what names the failing input.
    SCOPED_TRACE(c.text);
    const errors::Result<std::int64_t> got = ParseInt(c.text, c.bits);
    EXPECT_EQ(ErrorText(got), c.error);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The range follows the bits argument and not the 64-bit return type: at 16 bits 65535 passes and
// 65536 fails. A sign is a syntax error, even "+".
TEST(ParseUintTest, RangeOfTheFieldTypeAndNoSign) {
  struct Case {
    const char* text;
    int bits;
    std::uint64_t want;
    const char* error;
  } cases[] = {
      {"65535", 16, 65535, ""},
      {"0xFFFF", 16, 65535, ""},
      {"18446744073709551615", 64, UINT64_MAX, ""},
      {"65536", 16, 0, "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"70000", 16, 0, "strconv.ParseUint: parsing \"70000\": value out of range"},
      {"18446744073709551616", 64, 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"-1", 16, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", 16, 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const errors::Result<std::uint64_t> got = ParseUint(c.text, c.bits);
    EXPECT_EQ(ErrorText(got), c.error);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The words are a fixed list and not a case-insensitive match, so "tRUE" fails although "TRUE" and
// "True" pass. Spaces are not trimmed either.
TEST(ParseBoolTest, AcceptsExactlyTheFlagWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(word);
    const errors::Result<bool> got = ParseBool(word);
    EXPECT_EQ(ErrorText(got), "");
    EXPECT_TRUE(*got);
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(word);
    const errors::Result<bool> got = ParseBool(word);
    EXPECT_EQ(ErrorText(got), "");
    EXPECT_FALSE(*got);
  }
  for (const char* word : {"yes", "on", "tRUE", "2", " true", ""}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ErrorText(ParseBool(word)),
              "strconv.ParseBool: parsing \"" + std::string(word) + "\": invalid syntax");
  }
}

// In the long sequence 1h2m3s is 3723 seconds, and 4ms5us6ns adds 4005006 ns, giving
// 3723004005006. The row 2562048h is 9223372800 seconds, just over the 9223372036 whole seconds
// that 64 bits of nanoseconds can hold.
TEST(ParseDurationTest, UnitsSequencesSignsAndOverflow) {
  constexpr std::int64_t kSecond = 1000000000;
  struct Case {
    const char* text;
    // Nanoseconds, the unit ParseDuration returns.
    std::int64_t want;
    const char* error;
  } cases[] = {
      {"30s", 30 * kSecond, ""},
      {"2m", 120 * kSecond, ""},
      {"1m30s", 90 * kSecond, ""},
      {"1.5h", 5400 * kSecond, ""},
      {"-1.5h", -5400 * kSecond, ""},
      {"+10ms", 10000000, ""},
      {".5s", kSecond / 2, ""},
      {"5.s", 5 * kSecond, ""},
      {"1h2m3s4ms5us6ns", 3723004005006, ""},
      {"3\xC2\xB5s", 3000, ""},  // micro sign
      {"3\xCE\xBCs", 3000, ""},  // Greek mu
      {"0", 0, ""},
      {"-0", 0, ""},
      {"0s", 0, ""},
      {"9223372036854775807ns", INT64_MAX, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"1.0000000000000000000000001s", kSecond, ""},  // fraction digits beyond 63 bits dropped
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", 0, "time: invalid duration \"2562048h\""},
      {"", 0, "time: invalid duration \"\""},
      {"-", 0, "time: invalid duration \"-\""},
      {"s", 0, "time: invalid duration \"s\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"1", 0, "time: missing unit in duration \"1\""},
      {"120", 0, "time: missing unit in duration \"120\""},
      {"1m30", 0, "time: missing unit in duration \"1m30\""},
      {"1x", 0, "time: unknown unit \"x\" in duration \"1x\""},
      {"1 s", 0, "time: unknown unit \" s\" in duration \"1 s\""},
      {"3\xC3\xA9", 0, "time: unknown unit \"\\xc3\\xa9\" in duration \"3\\xc3\\xa9\""},
      {"abc", 0, "time: invalid duration \"abc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const errors::Result<std::int64_t> got = ParseDuration(c.text);
    EXPECT_EQ(ErrorText(got), c.error);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Whole numbers print without a decimal point, and both very large and very small values are
// written out in full digits where other formats would switch to an exponent.
TEST(FormatFloatTest, ShortestDecimalWithoutExponent) {
  EXPECT_EQ(FormatFloat(1.5), "1.5");
  EXPECT_EQ(FormatFloat(8080), "8080");
  EXPECT_EQ(FormatFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(-2.5e-7), "-0.00000025");
}

}  // namespace
}  // namespace svc::config
