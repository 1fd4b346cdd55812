#include "internal/app/api/a_proxy.h"

#include <gtest/gtest.h>

namespace app::api {
namespace {

TEST(NodeQueryTargetTest, KeepsSchemeAndHostAndEncodesTheQuery) {
  struct Case {
    const char* core_address;
    std::string text;
    const char* scheme;
    const char* host;
    std::string raw_query;
  };
  const Case cases[] = {
      {"http://core:8080", "", "http", "core:8080", "query="},
      {"https://core.example/base/path?x=1#f", R"({"sort":{"_name":1}})", "https", "core.example",
       "query=%7B%22sort%22%3A%7B%22_name%22%3A1%7D%7D"},
      {"HTTP://10.0.0.1:9", "a b+c", "http", "10.0.0.1:9", "query=a+b%2Bc"},
      // Parses, but names no host: the forward then fails with 502.
      {"", "x", "", "", "query=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core_address);
    svc::errors::Result<svc::client::URL> core = svc::client::ParseURL(c.core_address);
    ASSERT_TRUE(core.ok()) << core.error()->Error();
    const svc::client::URL target = NodeQueryTarget(core.value(), c.text);
    EXPECT_EQ(target.scheme, c.scheme);
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.path, "/core/node");
    EXPECT_EQ(target.raw_query, c.raw_query);
  }
}

TEST(CheckCoreAddressTest, OnlyAddressesAForwardCanReach) {
  struct Case {
    const char* core_address;
    const char* error;  // null: accepted
  } cases[] = {
      {"http://127.0.0.1:8081", nullptr},
      {"https://core.example/base", nullptr},
      {"HTTP://core:8080", nullptr},
      {"localhost:8081",
       R"(CoreAddress "localhost:8081" is not an http(s) URL: unsupported protocol scheme "localhost")"},
      {"", R"(CoreAddress "" is not an http(s) URL: unsupported protocol scheme "")"},
      {"127.0.0.1:8081",
       R"(CoreAddress "127.0.0.1:8081" is not an http(s) URL: parse "127.0.0.1:8081": first path segment in URL cannot contain colon)"},
      {"ftp://core",
       R"(CoreAddress "ftp://core" is not an http(s) URL: unsupported protocol scheme "ftp")"},
      {"http://", R"(CoreAddress "http://" is not an http(s) URL: http: no Host in request URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core_address);
    const svc::errors::Error err = CheckCoreAddress(c.core_address);
    if (c.error == nullptr) {
      EXPECT_EQ(err, nullptr) << err->Error();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Error(), c.error);
    }
  }
}

}  // namespace
}  // namespace app::api
