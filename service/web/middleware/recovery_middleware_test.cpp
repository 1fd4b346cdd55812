#include "service/web/middleware/recovery_middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "service/base/errors/throw_stack.h"
#include "service/web/middleware/logger_middleware.h"
#include "service/web/middleware/stack.h"
#include "service/web/middleware/trace_middleware.h"
#include "service/web/response/response.h"
#include "tests/support/request_chain.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kInternalBody[] = R"({"code":500,"message":"服务器发生错误"})";

// Kept out of line so that it is a frame of its own in the stack text.
[[gnu::noinline]] void FailInRoute() {
  throw std::runtime_error("boom");  // the throw site
}

net::awaitable<void> FailingRoute(router::Context&) {
  FailInRoute();
  co_return;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
    lines.push_back(text.substr(from, at - from));
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

config::HTTP HTTPSettings(int max_logger_length) {
  config::HTTP http;
  http.MaxLoggerLength = max_logger_length;
  return http;
}

// The engine's order: trace, request log, recovery, then the rest.
void UseStandardChain(testing::Exchange& exchange, std::vector<router::Handler> rest) {
  exchange.chain = {TraceMiddleware({AllowPathPrefixNoSkipper({"/core/"})}),
                    LoggerMiddleware(HTTPSettings(4096), {AllowPathPrefixNoSkipper({"/core/"})}),
                    RecoveryMiddleware()};
  for (router::Handler& handler : rest) exchange.chain.push_back(std::move(handler));
}

TEST(RecoveryMiddlewareTest, AFaultIsLoggedWithItsThrowSiteAndAnswered500) {
  testing::LogCapture logs;
  testing::Exchange exchange("GET", "/core/node");
  exchange.Header("X-Request-Id", "abc");
  UseStandardChain(exchange, {FailingRoute});
  exchange.Run();

  EXPECT_EQ(exchange.writer.Status(), 500);
  EXPECT_EQ(exchange.writer.Body(), kInternalBody);

  auto panics = logs.LinesStartingWith("[panic]: ");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["msg"], "[panic]: boom");
  EXPECT_EQ(panics[0]["level"], "error");
  EXPECT_EQ(panics[0]["trace_id"], "abc");
  ASSERT_TRUE(panics[0].contains("stack"));

  // The listing starts at the function that threw, with its source line.
  const std::vector<std::string> stack = SplitLines(panics[0]["stack"]);
  ASSERT_GE(stack.size(), 2u);
  EXPECT_THAT(stack[0], HasSubstr("recovery_middleware_test.cpp:"));
  EXPECT_THAT(stack[0], ::testing::MatchesRegex(R"(.*:[0-9]+ \(0x[0-9a-f]+\))"));
  EXPECT_EQ(stack[1],
            "\tmiddleware::FailInRoute: throw std::runtime_error(\"boom\");  // the throw site");
  EXPECT_THAT(stack[3], HasSubstr("FailingRoute"));

  // The request log still sees the answer (it runs before the recovery).
  auto requests = logs.LinesStartingWith("[http] ");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["res_status"], 500);
  EXPECT_EQ(requests[0]["res_body"], kInternalBody);
  EXPECT_EQ(requests[0]["trace_id"], "abc");
  // The catalogue entry has no cause: ResError adds no line of its own.
  EXPECT_EQ(logs.Lines().size(), 2u);
}

TEST(RecoveryMiddlewareTest, TheFaultValueIsPrintedByItsKind) {
  struct Case {
    const char* name;
    router::Handler route;
    const char* want;
  } cases[] = {
      {"std exception",
       [](router::Context&) -> net::awaitable<void> {
         std::vector<int> empty;
         (void)empty.at(3);
         co_return;
       },
       "[panic]: vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)"},
      {"plain text",
       [](router::Context&) -> net::awaitable<void> {
         throw "plain text";
         co_return;
       },
       "[panic]: plain text"},
      {"string",
       [](router::Context&) -> net::awaitable<void> {
         throw std::string("100% sure %s");
         co_return;
       },
       "[panic]: 100% sure %s"},
      {"error value",
       [](router::Context&) -> net::awaitable<void> {
         throw errors::Plain("as error");
         co_return;
       },
       "[panic]: as error"},
      {"anything else",
       [](router::Context&) -> net::awaitable<void> {
         throw 42;
         co_return;
       },
       "[panic]: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    testing::Exchange exchange("GET", "/other");
    exchange.chain = {RecoveryMiddleware(), c.route};
    exchange.Run();
    EXPECT_EQ(exchange.writer.Status(), 500);
    EXPECT_EQ(exchange.writer.Body(), kInternalBody);
    auto panics = logs.LinesStartingWith("[panic]: ");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0]["msg"], c.want);
  }
}

TEST(RecoveryMiddlewareTest, AThrowInsideTheStandardLibraryIsTracedToItsCaller) {
  testing::LogCapture logs;
  testing::Exchange exchange("GET", "/other");
  exchange.chain = {RecoveryMiddleware(), [](router::Context&) -> net::awaitable<void> {
                      std::vector<int> empty;
                      (void)empty.at(1);  // the line the stack must show
                      co_return;
                    }};
  exchange.Run();
  auto panics = logs.LinesStartingWith("[panic]: ");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_THAT(panics[0]["stack"].get<std::string>(),
              HasSubstr("(void)empty.at(1);  // the line the stack must show\n"));
}

TEST(RecoveryMiddlewareTest, AFaultAfterTheAnswerBeganKeepsItsStatus) {
  testing::LogCapture logs;
  testing::Exchange exchange("GET", "/core/node");
  UseStandardChain(exchange, {[](router::Context& c) -> net::awaitable<void> {
                     c.Writer().WriteHeader(200);
                     co_await c.Writer().Write("partial");
                     FailInRoute();
                   }});
  exchange.Run();
  EXPECT_EQ(exchange.writer.Status(), 200);
  EXPECT_EQ(exchange.writer.Body(), std::string("partial") + kInternalBody);
  // The answer must not look complete, and the request line says why it broke off.
  EXPECT_TRUE(exchange.writer.Abandoned());
  auto requests = logs.LinesStartingWith("[http] ");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["res_status"], 200);
  EXPECT_EQ(requests[0]["res_length"], 7 + std::string(kInternalBody).size());
  EXPECT_EQ(requests[0]["res_error"], "boom");
}

TEST(RecoveryMiddlewareTest, AFaultBeforeTheAnswerBeganIsAnsweredWhole) {
  testing::LogCapture logs;
  testing::Exchange exchange("GET", "/core/node");
  UseStandardChain(exchange, {FailingRoute});
  exchange.Run();
  EXPECT_FALSE(exchange.writer.Abandoned());
  auto requests = logs.LinesStartingWith("[http] ");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].contains("res_error"));
}

TEST(RecoveryMiddlewareTest, ARefusedErrorBodyEndsTheRequestQuietly) {
  // The answer declared 7 bytes; the error body does not fit and is refused.
  testing::LogCapture logs;
  testing::Exchange exchange("GET", "/core/node");
  UseStandardChain(exchange, {[](router::Context& c) -> net::awaitable<void> {
                     c.SetHeader("Content-Length", "7");
                     co_await c.Writer().Write("partial");
                     FailInRoute();
                   }});
  exchange.Run();
  EXPECT_EQ(exchange.writer.Status(), 200);
  EXPECT_EQ(exchange.writer.Body(), "partial");
  auto requests = logs.LinesStartingWith("[http] ");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["res_length"], 7);
}

TEST(RecoveryMiddlewareTest, ARequestWithoutFaultPassesUnchanged) {
  testing::LogCapture logs;
  testing::Exchange exchange("GET", "/core/node");
  bool after = false;
  UseStandardChain(exchange, {[](router::Context& c) { return response::ResOK(c); },
                              [&after](router::Context&) -> net::awaitable<void> {
                                after = true;
                                co_return;
                              }});
  exchange.Run();
  EXPECT_FALSE(after);  // ResOK ended the chain
  EXPECT_EQ(exchange.writer.Status(), 200);
  EXPECT_EQ(exchange.writer.Body(), R"({"status":"OK"})");
  EXPECT_TRUE(logs.LinesStartingWith("[panic]").empty());
  for (const auto& line : logs.Lines()) EXPECT_NE(line["level"], "error");
}

TEST(RecoveryMiddlewareTest, HandlersAfterTheFaultDoNotRun) {
  testing::LogCapture logs;
  testing::Exchange exchange("GET", "/other");
  bool after = false;
  exchange.chain = {RecoveryMiddleware(), FailingRoute,
                    [&after](router::Context&) -> net::awaitable<void> {
                      after = true;
                      co_return;
                    }};
  exchange.Run();
  EXPECT_FALSE(after);
  EXPECT_EQ(exchange.writer.Status(), 500);
}

TEST(ThrowFramesTest, AnExceptionThrownOnAnotherThreadGetsTheCatchSite) {
  std::exception_ptr from_other_thread;
  std::thread([&] {
    try {
      FailInRoute();
    } catch (...) {
      from_other_thread = std::current_exception();
    }
  }).join();

  std::string text;
  try {
    try {
      throw std::logic_error("an unrelated throw on this thread");
    } catch (const std::logic_error&) {
    }
    std::rethrow_exception(from_other_thread);
  } catch (...) {
    text = stack(errors::ThrowFrames());
  }
  // Neither the other thread's thrower nor the unrelated throw: the frames of this test.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("FailInRoute:")));
  EXPECT_THAT(text, HasSubstr("AnExceptionThrownOnAnotherThreadGetsTheCatchSite"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("unrelated")));
}

TEST(ThrowFramesTest, ARethrowKeepsTheOriginalThrowSite) {
  std::string text;
  try {
    try {
      FailInRoute();
    } catch (...) {
      throw;
    }
  } catch (...) {
    text = stack(errors::ThrowFrames());
  }
  EXPECT_THAT(text, HasSubstr("\tmiddleware::FailInRoute: "));
}

}  // namespace
}  // namespace svc::middleware
