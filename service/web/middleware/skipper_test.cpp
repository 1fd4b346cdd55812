#include "service/web/middleware/skipper.h"

#include <gtest/gtest.h>

#include "tests/support/request_chain.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;

bool Skips(const SkipperFunc& skipper, const std::string& target) {
  testing::Exchange exchange("GET", target);
  bool skipped = false;
  exchange.chain.push_back([&](router::Context& c) -> net::awaitable<void> {
    skipped = skipper(c);
    co_return;
  });
  exchange.Run();
  return skipped;
}

TEST(SkipperTest, AllowPathPrefixNoSkipperKeepsOnlyPathsUnderAPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> prefixes;
    const char* target;
    bool skipped;
  } cases[] = {
      {"under the prefix", {"/core/"}, "/core/node", false},
      {"query is not part of the path", {"/core/"}, "/core/node?query=%7B%7D", false},
      {"the prefix itself", {"/core/"}, "/core/", false},
      {"no trailing slash", {"/core/"}, "/core", true},
      {"other path", {"/core/"}, "/metrics", true},
      {"case matters", {"/core/"}, "/CORE/node", true},
      {"escaped path is compared decoded", {"/core/"}, "/core%2Fnode", false},
      {"second prefix", {"/api/", "/core/"}, "/core/node", false},
      {"no prefixes skips everything", {}, "/core/node", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Skips(AllowPathPrefixNoSkipper(c.prefixes), c.target), c.skipped);
  }
}

TEST(SkipperTest, SkipHandlerAnswersTrueAtTheFirstSkipperThatSkips) {
  testing::Exchange exchange("GET", "/core/node");
  int asked_after_skip = 0;
  bool none = true, all_keep = true, one_skips = false;
  exchange.chain.push_back([&](router::Context& c) -> net::awaitable<void> {
    const SkipperFunc keep = [](const router::Context&) { return false; };
    const SkipperFunc skip = [](const router::Context&) { return true; };
    const SkipperFunc counting = [&](const router::Context&) {
      ++asked_after_skip;
      return false;
    };
    none = SkipHandler(c, {});
    all_keep = SkipHandler(c, {keep, keep});
    one_skips = SkipHandler(c, {keep, skip, counting});
    co_return;
  });
  exchange.Run();
  EXPECT_FALSE(none);
  EXPECT_FALSE(all_keep);
  EXPECT_TRUE(one_skips);
  EXPECT_EQ(asked_after_skip, 0);
}

}  // namespace
}  // namespace svc::middleware
