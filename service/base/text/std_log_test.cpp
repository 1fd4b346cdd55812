/*
 * Checks the stamp and the closing line feed under a fixed time zone, then puts the process's TZ
 * back.
 */
#include "service/base/text/std_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace svc::text {
namespace {

TEST(StdLogLineTest, StampsInLocalTime) {
  std::optional<std::string> old;
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  if (const char* tz = std::getenv("TZ")) old = tz;
  // POSIX counts offsets westward, so "CST-8" is eight hours ahead of UTC.
  setenv("TZ", "CST-8", 1);
  tzset();
  // 1970-01-01T19:04:05Z is 1970-01-02 03:04:05 at UTC+8.
  EXPECT_EQ(StdLogLine(68645, "http: proxy error: EOF"),
            "1970/01/02 03:04:05 http: proxy error: EOF\n");
  EXPECT_EQ(StdLogLine(68645, "ends with a line feed\n"),
            "1970/01/02 03:04:05 ends with a line feed\n");
  if (old) {
    setenv("TZ", old->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace svc::text
