#include "service/web/middleware/options_middleware.h"

#include <gtest/gtest.h>

#include "tests/support/request_chain.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;

TEST(OptionsMiddlewareTest, OptionsIsAnswered204AndOtherMethodsPassOn) {
  struct Case {
    const char* method;
    int status;
    bool reached_route;
  } cases[] = {{"OPTIONS", 204, false}, {"GET", 200, true}, {"options", 200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    testing::Exchange exchange(c.method, "/anything");
    bool reached = false;
    exchange.chain = {OptionsMiddleware(), [&reached](router::Context&) -> net::awaitable<void> {
                        reached = true;
                        co_return;
                      }};
    exchange.Run();
    EXPECT_EQ(exchange.writer.Status(), c.status);
    EXPECT_EQ(reached, c.reached_route);
    EXPECT_EQ(exchange.writer.Body(), "");
  }
}

TEST(NoRouteHandlerTest, AnswersTheCatalogueNotFound) {
  testing::LogCapture logs;
  testing::Exchange exchange("POST", "/core/node");
  exchange.chain = {NoRouteHandler};
  exchange.Run();
  EXPECT_EQ(exchange.writer.Status(), 404);
  EXPECT_EQ(exchange.writer.Body(), R"({"code":404,"message":"资源不存在"})");
  EXPECT_EQ(exchange.SentHeader("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace svc::middleware
