/*
 * Runs tables of names and Content-Type values through the helpers. Each name goes through all
 * three canonical-name functions, so the returning, appending and checking forms cannot drift
 * apart.
 */
#include "service/web/middleware/header_text.h"

#include <gtest/gtest.h>

namespace svc::middleware {
namespace {

TEST(HeaderTextTest, CanonicalHeaderKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"accept", "Accept"},
      {"x-", "X-"},
      {"bad name", "bad name"},  // not a header name: unchanged
      {"Bad Name", "Bad Name"},
      {"X-Request-Id", "X-Request-Id"},
      {"X-request-Id", "X-Request-Id"},
      {"X-Request-ID", "X-Request-Id"},
      {"-x", "-X"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
    // Starts with text already in place to show that appending keeps it and that the first letter
    // of the name is still upper-cased after it.
    std::string appended = "a:";
    AppendCanonicalHeaderKey(appended, c.in);
    EXPECT_EQ(appended, std::string("a:") + c.want);
    // The expected answer is derived from the row: true exactly when input and result are equal,
    // which includes "bad name" and the empty name.
    EXPECT_EQ(IsCanonicalHeaderKey(c.in), std::string_view(c.in) == c.want);
  }
}

TEST(HeaderTextTest, ParseMediaTypeLowerCasesAndDropsParameters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"application/json", "application/json"},
      {"Multipart/Form-Data; boundary=xyz", "multipart/form-data"},
      {"  text/plain ;charset=utf-8", "text/plain"},
      {"multipart/form-data; boundary", "multipart/form-data"},  // a bad parameter is ignored
      {"", ""},
      {"json", ""},
      {"a b/c", ""},
      {"/json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseMediaType(c.in), c.want);
  }
}

}  // namespace
}  // namespace svc::middleware
