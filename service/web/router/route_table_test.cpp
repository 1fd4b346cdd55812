/*
 * Exercises path joining, the refusal of bad registrations, and the order in which routes are
 * chosen. The handlers are never run; they are there because Add refuses an empty chain. Lookups
 * are judged by the pattern of the route found and by its captured parameter.
 */
#include "service/web/router/route_table.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace svc::router {
namespace {

Handler Noop() {
  return [](Context&) -> net::awaitable<void> { co_return; };
}

TEST(JoinPaths, GroupsAndRelativePaths) {
  struct Case {
    const char* absolute;
    const char* relative;
    const char* want;
  };
  // For "/core/" and "//x//y" the joined text is "/core////x//y", whose empty segments drop out. A
  // ".." in the relative part may climb out of the group, as "../x" does.
  const Case cases[] = {
      {"/core/node", "", "/core/node"},
      {"/", "core", "/core"},
      {"/core", "/node", "/core/node"},
      {"/core", "node/", "/core/node/"},
      {"/core/", "//x//y", "/core/x/y"},
      {"/core", "../x", "/x"},
      {"/core", "./a/./b/..", "/core/a"},
      {"/", "/", "/"},
      {"/core", "/swagger/*any", "/core/swagger/*any"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.absolute) + " + " + c.relative);
    EXPECT_EQ(JoinPaths(c.absolute, c.relative), c.want);
  }
}

TEST(RouteTable, RefusesMalformedAndDuplicateRoutes) {
  const char* bad[] = {"", "core/node", "/a/:id", "/a*b", "/a/*", "/a/*x/y", "/a/*x*"};
  for (const char* pattern : bad) {
    SCOPED_TRACE(pattern);
    // A new table for each pattern means that no refusal can come from a duplicate.
    RouteTable table("GET");
    EXPECT_THROW(table.Add(pattern, {Noop()}), std::invalid_argument);
  }
  RouteTable table("GET");
  table.Add("/core/node", {Noop()});
  EXPECT_THROW(table.Add("/core/node", {Noop()}), std::invalid_argument);
  table.Add("/s/*any", {Noop()});
  EXPECT_THROW(table.Add("/s/*other", {Noop()}), std::invalid_argument);
  EXPECT_THROW(table.Add("/x", {}), std::invalid_argument);
}

TEST(RouteTable, ExactBeforeWildcardAndLongestPrefixFirst) {
  RouteTable table("GET");
  // Added first on purpose: its prefix "/" is the shortest, so the later "/core/swagger/" must be
  // placed ahead of it.
  table.Add("/*all", {Noop()});
  table.Add("/core/swagger/*any", {Noop()});
  table.Add("/core/swagger/doc.json", {Noop()});

  struct Case {
    const char* path;
    const char* pattern;
    const char* param_name;
    const char* param;
  };
  const Case cases[] = {
      {"/core/swagger/doc.json", "/core/swagger/doc.json", nullptr, nullptr},
      {"/core/swagger/index.html", "/core/swagger/*any", "any", "/index.html"},
      {"/core/swagger/", "/core/swagger/*any", "any", "/"},
      {"/core/swagger/a/b", "/core/swagger/*any", "any", "/a/b"},
      {"/core/swagger", "/*all", "all", "/core/swagger"},
      {"/", "/*all", "all", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RouteMatch match = table.Lookup(c.path);
    ASSERT_NE(match.route, nullptr);
    EXPECT_EQ(match.route->pattern, c.pattern);
    if (c.param_name == nullptr) {
      EXPECT_TRUE(match.params.empty());
    } else {
      ASSERT_EQ(match.params.size(), 1u);
      EXPECT_EQ(match.params[0].first, c.param_name);
      EXPECT_EQ(match.params[0].second, c.param);
    }
  }
}

}  // namespace
}  // namespace svc::router
