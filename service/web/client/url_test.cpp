#include "service/web/client/url.h"

#include <gtest/gtest.h>

namespace svc::client {
namespace {

TEST(ParseURLTest, ReadsTheParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* raw_query;
    const char* opaque;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http", "127.0.0.1:8080", "127.0.0.1", "8080", "", "", ""},
      {"HTTPS://Core.local/base/?x=1&y=%20#top", "https", "Core.local", "Core.local", "", "/base/",
       "x=1&y=%20", ""},
      {"http://[::1]:9000/a", "http", "[::1]:9000", "::1", "9000", "/a", "", ""},
      {"http://[fe80::1%25eth0]/", "http", "[fe80::1%25eth0]", "fe80::1%25eth0", "", "/", "", ""},
      {"http://user:p%40ss@core:81", "http", "core:81", "core", "81", "", "", ""},
      {"http://core:", "http", "core:", "core", "", "", "", ""},
      // Lenient forms that parse but name no host: forwarding to them fails later.
      {"", "", "", "", "", "", "", ""},
      {"localhost:8080", "localhost", "", "", "", "", "", "8080"},
      {"/core/node?query=", "", "", "", "", "/core/node", "query=", ""},
      {"core.local", "", "", "", "", "core.local", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    errors::Result<URL> parsed = ParseURL(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error()->Error();
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->Hostname(), c.hostname);
    EXPECT_EQ(parsed->Port(), c.port);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->raw_query, c.raw_query);
    EXPECT_EQ(parsed->opaque, c.opaque);
  }
  errors::Result<URL> with_user = ParseURL("http://user:p%40ss@core:81");
  ASSERT_TRUE(with_user.ok());
  EXPECT_TRUE(with_user->has_user_info);
  EXPECT_EQ(with_user->user_info, "user:p%40ss");
}

TEST(ParseURLTest, RefusesWithTheParsersMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"://core", R"(parse "://core": missing protocol scheme)"},
      {":8080", R"(parse ":8080": missing protocol scheme)"},
      {"http://core:port", R"(parse "http://core:port": invalid port ":port" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://core/%zz", R"(parse "http://core/%zz": invalid URL escape "%zz")"},
      {"http://core/%4", R"(parse "http://core/%4": invalid URL escape "%4")"},
      {"http://a%20b", R"(parse "http://a%20b": invalid URL escape "%20")"},
      {"http://us{er@core", R"(parse "http://us{er@core": net/url: invalid userinfo)"},
      {"1http://core", R"(parse "1http://core": first path segment in URL cannot contain colon)"},
      {"http://core\n", R"(parse "http://core\n": net/url: invalid control character in URL)"},
      {"http://core/#%zz", R"(parse "http://core/#%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    errors::Result<URL> parsed = ParseURL(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error()->Error(), c.message);
  }
}

TEST(QueryEscapeTest, EncodesByTheFormRules) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b+c", "a+b%2Bc"},
      {R"({"sort":{"_name":1}})", "%7B%22sort%22%3A%7B%22_name%22%3A1%7D%7D"},
      {"/?#&=%;", "%2F%3F%23%26%3D%25%3B"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QueryEscape(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace svc::client
