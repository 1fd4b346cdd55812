#include "service/web/httpserver/wire_format.h"

#include <gtest/gtest.h>

#include <regex>

namespace svc::httpserver {
namespace {

TEST(WireFormat, StatusLines) {
  struct Case {
    int status;
    const char* line;
  };
  const Case cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {301, "HTTP/1.1 301 Moved Permanently\r\n"},
      {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {299, "HTTP/1.1 299 status code 299\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string out;
    AppendStatusLine(out, c.status);
    EXPECT_EQ(out, c.line);
  }
}

TEST(WireFormat, ContentLengthAndChunkSize) {
  EXPECT_EQ(ParseContentLength("0"), 0u);
  EXPECT_EQ(ParseContentLength("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1,1", "18446744073709551616", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseContentLength(bad), std::nullopt);
  }
  std::string out;
  AppendChunkSize(out, 4096);
  AppendChunkSize(out, 0);
  EXPECT_EQ(out, "1000\r\n0\r\n");
}

TEST(WireFormat, HttpDateForm) {
  std::string date(HttpDate());
  EXPECT_TRUE(std::regex_match(
      date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                       "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << date;
}

}  // namespace
}  // namespace svc::httpserver
