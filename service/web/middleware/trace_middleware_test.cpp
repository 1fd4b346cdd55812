/*
 * Runs the trace middleware in front of a recording route and compares three places the id must
 * reach: the answer's X-Trace-Id header, the logger's context value and the contextx one. The
 * route copies what it finds into a Seen while the chain runs, and the test reads that after Run,
 * next to the header that was sent.
 */
#include "service/web/middleware/trace_middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/base/contextx/context.h"
#include "service/logger/logger.h"
#include "tests/support/request_chain.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;

using ::testing::StartsWith;

struct Seen {
  bool ran = false;
  std::string logger_trace_id;
  std::string contextx_trace_id;
  std::string header_during_chain;
};

// A route that logs through the request's context and records what it saw.
router::Handler Route(Seen& seen) {
  // Seen is captured by reference, so it must outlive the run of the chain.
  return [&seen](router::Context& c) -> net::awaitable<void> {
    seen.ran = true;
    seen.logger_trace_id = logger::FromTraceIDContext(c.Ctx());
    seen.contextx_trace_id = contextx::FromTraceID(c.Ctx());
    auto it = c.Writer().Header().find("X-Trace-Id");
    // A missing header leaves the string empty.
    if (it != c.Writer().Header().end())
      seen.header_during_chain = std::string(router::ToStd(it->value()));
    logger::WithContext(c.Ctx()).Infof("route ran");
    co_return;
  };
}

TEST(TraceMiddlewareTest, CallersRequestIDIsUsedUnchanged) {
  testing::LogCapture logs;
  Seen seen;
  testing::Exchange exchange("GET", "/core/node");
  exchange.Header("X-Request-Id", "abc");
  exchange.chain = {TraceMiddleware({AllowPathPrefixNoSkipper({"/core/"})}), Route(seen)};
  exchange.Run();

  EXPECT_EQ(exchange.SentHeader("X-Trace-Id"), "abc");
  EXPECT_EQ(seen.header_during_chain, "abc");  // set before the rest of the chain runs
  EXPECT_EQ(seen.logger_trace_id, "abc");
  EXPECT_EQ(seen.contextx_trace_id, "abc");
  auto lines = logs.LinesStartingWith("route ran");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["trace_id"], "abc");
}

TEST(TraceMiddlewareTest, RequestsWithoutAnIDGetDistinctGeneratedIDs) {
  testing::LogCapture logs;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // Fresh for each round, so nothing of the first request can carry over into the second.
    Seen seen;
    testing::Exchange exchange("GET", "/core/node");
    exchange.chain = {TraceMiddleware({AllowPathPrefixNoSkipper({"/core/"})}), Route(seen)};
    exchange.Run();
    const std::string id = exchange.SentHeader("X-Trace-Id");
    EXPECT_THAT(id, StartsWith("trace-id-"));
    EXPECT_EQ(seen.logger_trace_id, id);
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST(TraceMiddlewareTest, EmptyRequestIDCountsAsMissing) {
  testing::Exchange exchange("GET", "/core/node");
  exchange.Header("X-Request-Id", "");
  // Without skippers no request is skipped, whatever its path.
  exchange.chain = {TraceMiddleware()};
  exchange.Run();
  EXPECT_THAT(exchange.SentHeader("X-Trace-Id"), StartsWith("trace-id-"));
}

TEST(TraceMiddlewareTest, PathsOutsideThePrefixesAreLeftAlone) {
  testing::LogCapture logs;
  // "/core" lacks the final slash of the prefix "/core/", so it is skipped just like "/metrics".
  for (const char* target : {"/metrics", "/core"}) {
    SCOPED_TRACE(target);
    Seen seen;
    testing::Exchange exchange("GET", target);
    exchange.Header("X-Request-Id", "abc");
    exchange.chain = {TraceMiddleware({AllowPathPrefixNoSkipper({"/core/"})}), Route(seen)};
    exchange.Run();
    // Skipping leaves out only the id, not the route; without this check the empty values below
    // would also hold if the route had never run.
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(exchange.SentHeader("X-Trace-Id"), "");
    EXPECT_EQ(seen.logger_trace_id, "");
    EXPECT_EQ(seen.contextx_trace_id, "");
  }
}

}  // namespace
}  // namespace svc::middleware
