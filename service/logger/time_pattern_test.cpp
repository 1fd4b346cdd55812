/*
 * Table-driven checks of the strftime file name patterns: how they expand at one fixed moment,
 * which ones are refused, and which glob they turn into. The cases compile their pattern first and
 * then compare exact text, so the expansions rely on the broken-down time being filled in
 * consistently by hand.
 */
#include "service/logger/time_pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace svc::logger {
namespace {

using ::testing::StartsWith;

// Tuesday 2024-03-05 14:07:09, UTC+8.
std::tm When() {
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 14;
  when.tm_min = 7;
  when.tm_sec = 9;
  when.tm_wday = 2;
  // strftime prints the weekday and day of the year as given and does not derive them from the
  // date. The day of the year counts from 0: 31 + 29 + 5 = 65, so 64 here and "065" from %j.
  when.tm_yday = 64;
  when.tm_gmtoff = 8 * 3600;
  when.tm_zone = "CST";
  return when;
}

TEST(TimePatternTest, Expansions) {
  struct Case {
    const char* pattern;
    const char* expanded;
  } cases[] = {
      {"/var/log/app.log.%Y%m%d%H%M", "/var/log/app.log.202403051407"},
      {"no conversions", "no conversions"},
      {"%S %y %j", "09 24 065"},
      {"%a %A %b %B %h", "Tue Tuesday Mar March Mar"},
      {"%e|%I|%p|%k|%l", " 5|02|PM|14| 2"},
      {"%c", "Tue Mar  5 14:07:09 2024"},
      {"%v", " 5-Mar-2024"},
      {"%F %T %R %D", "2024-03-05 14:07:09 14:07 03/05/24"},
      {"%x %X %C", "03/05/24 14:07:09 20"},
      {"%u %w", "2 2"},
      {"%z %Z", "+0800 CST"},
      {"a%%b%nc%td", "a%b\nc\td"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    TimePattern pattern;
    ASSERT_EQ(TimePattern::Compile(c.pattern, pattern), nullptr);
    EXPECT_EQ(pattern.Format(When()), c.expanded);
  }
}

TEST(TimePatternTest, InvalidPatterns) {
  // The last two cases show that strftime's modifiers and widths are refused: the character right
  // after % must itself be a known conversion.
  struct Case {
    const char* pattern;
    const char* names;  // what the message must point at
  } cases[] = {
      {"/var/log/app%Q.log.%Y", "%Q"},
      {"app.log.%Y%m%d%H%M%", "lone %"},
      {"%Ey", "%E"},
      {"%5Y", "%5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    TimePattern pattern;
    ASSERT_EQ(TimePattern::Compile("kept.%Y", pattern), nullptr);
    errors::Error err = TimePattern::Compile(c.pattern, pattern);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Error(), StartsWith("invalid strftime pattern"));
    EXPECT_THAT(err->Error(), ::testing::HasSubstr(c.names));
    EXPECT_EQ(pattern.Format(When()), "kept.2024");  // unchanged on failure
  }
}

TEST(TimePatternTest, Glob) {
  // Five adjacent conversions collapse into one "*", while %D needs three because its slashes are
  // not matched by a glob's "*". Constant conversions such as %% and %n stay literal text.
  struct Case {
    const char* pattern;
    const char* glob;
  } cases[] = {
      {"/var/log/app.log.%Y%m%d%H%M", "/var/log/app.log.*"},
      {"/var/log/%Y/app.log.%Y%m%d%H%M", "/var/log/*/app.log.*"},
      {"/var/log/a*b?[c].%Y", "/var/log/a\\*b\\?\\[c\\].*"},
      {"x.%D.%H", "x.*/*/*.*"},
      {"x%%y%n%H", "x%y\n*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    TimePattern pattern;
    ASSERT_EQ(TimePattern::Compile(c.pattern, pattern), nullptr);
    EXPECT_EQ(pattern.Glob(), c.glob);
  }
}

}  // namespace
}  // namespace svc::logger
