#include "service/web/middleware/logger_middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/web/middleware/trace_middleware.h"
#include "service/web/response/response.h"
#include "tests/support/request_chain.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;

using ::testing::MatchesRegex;
using ::testing::StartsWith;

config::HTTP Limit(int max_logger_length) {
  config::HTTP http;
  http.MaxLoggerLength = max_logger_length;
  return http;
}

// The request lines ("[http] ...") written while running the exchange, with the request log
// inserted at `position` of its chain.
std::vector<nlohmann::json> RequestLines(testing::Exchange& exchange, int limit = 4096,
                                         int level = logger::kInfo, std::size_t position = 0) {
  testing::LogCapture logs(level);
  exchange.chain.insert(exchange.chain.begin() + static_cast<std::ptrdiff_t>(position),
                        LoggerMiddleware(Limit(limit), {AllowPathPrefixNoSkipper({"/core/"})}));
  exchange.Run();
  return logs.LinesStartingWith("[http] ");
}

// A route answering a fixed JSON text.
router::Handler Answer(int status, std::string json) {
  return [status, json](router::Context& c) { return response::ResJSONBytes(c, status, json); };
}

TEST(LoggerMiddlewareTest, TheLineDescribesRequestAndAnswer) {
  testing::Exchange exchange("GET", "/core/node?query=%7B%7D");
  exchange.Header("User-Agent", "curl/8")
      .Header("Accept", "*/*")
      .Header("authorization", "Bearer secret-token")
      .Header("Cookie", "session=s1")
      .Header("Cookie", "other=s2")
      .Header("Proxy-Authorization", "Basic c2VjcmV0")
      .Header("X-Request-Id", "abc");
  exchange.chain = {TraceMiddleware({AllowPathPrefixNoSkipper({"/core/"})}),
                    Answer(200, R"({"status":"OK"})")};
  auto lines = RequestLines(exchange, 4096, logger::kInfo, 1);  // after the trace, as deployed
  ASSERT_EQ(lines.size(), 1u);
  nlohmann::json line = lines[0];

  EXPECT_EQ(line["level"], "info");
  EXPECT_THAT(line["msg"].get<std::string>(),
              MatchesRegex(R"(\[http\] /core/node-GET-10\.0\.0\.7-200\([0-9]+ms\))"));
  EXPECT_EQ(line["tag"], "__request__");
  EXPECT_EQ(line["trace_id"], "abc");
  EXPECT_EQ(line["ip"], "10.0.0.7");
  EXPECT_EQ(line["method"], "GET");
  EXPECT_EQ(line["url"], "/core/node?query=%7B%7D");
  EXPECT_EQ(line["proto"], "HTTP/1.1");
  EXPECT_EQ(line["user_agent"], "curl/8");
  EXPECT_EQ(line["content_length"], 0);
  EXPECT_EQ(line["res_status"], 200);
  EXPECT_EQ(line["res_length"], 15);
  EXPECT_EQ(line["res_body"], R"({"status":"OK"})");
  EXPECT_EQ(line["user_id"], "");
  EXPECT_FALSE(line.contains("body"));

  const std::string header = line["header"].dump();
  EXPECT_EQ(header.find("secret"), std::string::npos) << header;
  EXPECT_EQ(header.find("s1"), std::string::npos) << header;
  EXPECT_EQ(header.find("c2VjcmV0"), std::string::npos) << header;
  EXPECT_NE(header.find("curl/8"), std::string::npos) << header;
}

TEST(LoggerMiddlewareTest, HeaderFieldMasksEachCredentialValue) {
  testing::Exchange exchange("GET", "/core/node");
  exchange.Header("authorization", "Bearer secret-token")
      .Header("Cookie", "a=1")
      .Header("Cookie", "b=2")
      .Header("proxy-authorization", "Basic c2VjcmV0")
      .Header("x-custom", "kept");
  auto lines = RequestLines(exchange);
  ASSERT_EQ(lines.size(), 1u);
  // Names in canonical form, one mask per credential value, other values unchanged.
  EXPECT_EQ(lines[0]["header"], nlohmann::json::parse(R"({
    "Authorization": ["******"],
    "Cookie": ["******", "******"],
    "Proxy-Authorization": ["******"],
    "X-Custom": ["kept"]
  })"));
}

// The lists are reused from request to request on a thread: each line shows only its own
// request's fields, however the one before differed.
TEST(LoggerMiddlewareTest, HeaderFieldShowsOnlyThisRequestsFields) {
  testing::Exchange first("GET", "/core/node");
  first.Header("X-Old", "1").Header("Accept", "a").Header("Accept", "b");
  ASSERT_EQ(RequestLines(first).size(), 1u);

  testing::Exchange second("GET", "/core/node");
  second.Header("Accept", "c").Header("X-New", "2");
  auto lines = RequestLines(second);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["header"], nlohmann::json::parse(R"({"Accept": ["c"], "X-New": ["2"]})"));
}

TEST(LoggerMiddlewareTest, BodiesAreLoggedOnlyWithinTheLimit) {
  const std::string body20 = R"({"code":1,"msg":"x"})";
  ASSERT_EQ(body20.size(), 20u);
  struct Case {
    const char* name;
    int limit;
    bool logged;
  } cases[] = {
      {"well within", 4096, true},
      {"exactly the limit", 20, true},
      {"over the limit", 10, false},
      {"zero admits no body", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Exchange exchange("GET", "/core/node");
    exchange.chain = {Answer(200, body20)};
    auto lines = RequestLines(exchange, c.limit);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].contains("res_body"), c.logged);
    if (c.logged) {
      EXPECT_EQ(lines[0]["res_body"], body20);
    }
  }
}

TEST(LoggerMiddlewareTest, ZeroLimitStillLogsAnEmptyBody) {
  testing::Exchange exchange("POST", "/core/node");
  exchange.chain = {testing::StoreHandler(response::kLoggerReqBodyKey, std::string())};
  auto lines = RequestLines(exchange, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["body"], "");
}

TEST(LoggerMiddlewareTest, RequestBodyRules) {
  struct Case {
    const char* name;
    const char* method;
    const char* content_type;
    std::optional<std::string> req_body;         // stored before the chain
    std::optional<std::string> logger_req_body;  // stored by the route
    std::optional<std::string> want;             // the "body" field
  } cases[] = {
      {"POST logs the request body", "POST", "application/json", "{\"a\":1}", {}, "{\"a\":1}"},
      {"PUT logs the request body", "PUT", "application/json", "{\"a\":1}", {}, "{\"a\":1}"},
      {"GET never logs it before the chain", "GET", "application/json", "{\"a\":1}", {}, {}},
      {"multipart is never logged before the chain",
       "POST",
       "multipart/form-data; boundary=x",
       "--x",
       {},
       {}},
      {"multipart: the logger body still is", "POST", "Multipart/Form-Data; boundary=x", "--x",
       "fields", "fields"},
      {"the logger body replaces the request body", "POST", "text/plain", "raw", "cleaned",
       "cleaned"},
      {"the logger body is logged for any method", "DELETE", "", {}, "gone", "gone"},
      {"over the limit", "POST", "text/plain", std::string(64, 'x'), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Exchange exchange(c.method, "/core/node");
    if (*c.content_type != '\0') exchange.Header("Content-Type", c.content_type);
    if (c.req_body) {
      exchange.before_run = [body = *c.req_body](router::Context& ctx) {
        ctx.Set(response::kReqBodyKey, body);
      };
    }
    if (c.logger_req_body) {
      exchange.chain.push_back(
          testing::StoreHandler(response::kLoggerReqBodyKey, *c.logger_req_body));
    }
    auto lines = RequestLines(exchange, 32);
    ASSERT_EQ(lines.size(), 1u);
    if (c.want) {
      EXPECT_EQ(lines[0]["body"], *c.want);
    } else {
      EXPECT_FALSE(lines[0].contains("body")) << lines[0].dump();
    }
  }
}

TEST(LoggerMiddlewareTest, StoreValuesOfAnotherKindAreIgnored) {
  testing::Exchange exchange("POST", "/core/node");
  exchange.chain = {testing::StoreHandler(response::kResBodyKey, 42),
                    testing::StoreHandler(response::kLoggerReqBodyKey, 3.5),
                    testing::StoreHandler(response::kUserIDKey, 7)};
  auto lines = RequestLines(exchange);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].contains("res_body"));
  EXPECT_FALSE(lines[0].contains("body"));
  EXPECT_EQ(lines[0]["user_id"], "");
}

TEST(LoggerMiddlewareTest, UserIDComesFromTheStore) {
  testing::Exchange exchange("GET", "/core/node");
  exchange.chain = {testing::StoreHandler(response::kUserIDKey, std::string("u-1"))};
  auto lines = RequestLines(exchange);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["user_id"], "u-1");
}

TEST(LoggerMiddlewareTest, NothingWrittenGivesDefaultStatusAndLengthMinusOne) {
  testing::Exchange exchange("GET", "/core/node");
  auto lines = RequestLines(exchange);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["res_status"], 200);
  EXPECT_EQ(lines[0]["res_length"], -1);
  EXPECT_FALSE(lines[0].contains("res_body"));
}

TEST(LoggerMiddlewareTest, DeclaredContentLength) {
  struct Case {
    const char* name;
    const char* header;
    const char* value;
    std::int64_t want;
  } cases[] = {
      {"no body", nullptr, nullptr, 0},
      {"declared", "Content-Length", "17", 17},
      {"chunked has no declared length", "Transfer-Encoding", "chunked", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Exchange exchange("POST", "/core/node");
    if (c.header != nullptr) exchange.Header(c.header, c.value);
    auto lines = RequestLines(exchange);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["content_length"], c.want);
  }
}

TEST(LoggerMiddlewareTest, ClientAddressFollowsForwardingHeaders) {
  testing::Exchange exchange("GET", "/core/node");
  exchange.Header("X-Forwarded-For", "192.0.2.1, 10.0.0.1");
  auto lines = RequestLines(exchange);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ip"], "192.0.2.1");
  EXPECT_THAT(lines[0]["msg"].get<std::string>(),
              StartsWith("[http] /core/node-GET-192.0.2.1-200("));
}

TEST(LoggerMiddlewareTest, SkippedPathsAndLowLevelsWriteNoLine) {
  {
    testing::Exchange exchange("GET", "/metrics");
    exchange.chain = {Answer(404, R"({"code":404})")};
    EXPECT_TRUE(RequestLines(exchange).empty());
  }
  {
    testing::Exchange exchange("GET", "/core/node");
    exchange.chain = {Answer(200, "{}")};
    EXPECT_TRUE(RequestLines(exchange, 4096, logger::kWarning).empty());
  }
}

TEST(LoggerMiddlewareTest, ElapsedTimeCoversTheRestOfTheChain) {
  testing::Exchange exchange("GET", "/core/node");
  exchange.chain = {[](router::Context& c) -> net::awaitable<void> {
    net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(30));
    co_await timer.async_wait(net::use_awaitable);
    co_await c.Next();
  }};
  auto lines = RequestLines(exchange);
  ASSERT_EQ(lines.size(), 1u);
  const std::string msg = lines[0]["msg"];
  const std::size_t open = msg.rfind('(');
  EXPECT_GE(std::stoi(msg.substr(open + 1)), 30) << msg;
}

}  // namespace
}  // namespace svc::middleware
