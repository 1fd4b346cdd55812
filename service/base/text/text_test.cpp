#include <gtest/gtest.h>

#include <string>

#include "service/base/text/ascii.h"
#include "service/base/text/base64.h"

namespace svc::text {
namespace {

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
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\r\nx\v"), "\r\nx\v");  // other control characters stay
}

TEST(AsciiTest, TrimSpaceCutsEveryAsciiWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\f\v\n\r\t "), "x y");
  EXPECT_EQ(TrimSpace("\n\r"), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // white space beyond ASCII stays
  EXPECT_EQ(TrimLeftSpace(" \tx \t"), "x \t");
  EXPECT_EQ(TrimRightSpace(" \tx \t"), " \tx");
  EXPECT_EQ(TrimRightSpace(" \t"), "");
}

TEST(Base64Test, EncodesAndDecodesWithPadding) {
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
  for (const char* text : {"Zg=", "Zg", "Z===", "Zm=v", "Zm9v Zg==", "Zm9*", "=Zm9", "Zg==Zg=="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace svc::text
