/*
 * Runs handlers through a simulated exchange and checks the sent status, body and headers, the
 * bytes stored in the context and the captured log lines. Each test fills a chain with lambdas
 * that call the answer functions, calls Run, and then reads the exchange, which must still be
 * alive. Tests that look at log lines create the LogCapture before the chain runs. The catalogue
 * errors are shared by the tests, so some tests also check that answering left them unchanged.
 */
#include "service/web/response/response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "service/base/errors/response.h"
#include "tests/support/request_chain.h"

namespace svc::response {
namespace {

namespace net = boost::asio;
using ::testing::HasSubstr;

// Runs one handler as the whole chain and returns the exchange for inspection.
std::unique_ptr<testing::Exchange> Answer(router::Handler handler, std::string method = "GET",
                                          std::string target = "/core/node") {
  // The exchange lives on the heap and goes to the caller, so its writer and context can be read
  // after Run. Handlers may capture the caller's locals by reference, because the chain has
  // finished when this function returns.
  auto exchange = std::make_unique<testing::Exchange>(std::move(method), std::move(target));
  exchange->chain = {std::move(handler)};
  exchange->Run();
  return exchange;
}

// Reads back what ResJSONBytes left under kResBodyKey. The two marker texts are not JSON, so
// neither can equal an expected body, and they tell a missing value from one of the wrong type.
// The pointer form of any_cast gives null on a type mismatch instead of throwing.
std::string Stored(const router::Context& c) {
  const std::any* value = c.Get(kResBodyKey);
  if (value == nullptr) return "<none>";
  const auto* bytes = std::any_cast<std::string>(value);
  return bytes == nullptr ? "<other kind>" : *bytes;
}

// An error that wraps another one.
class Wrapped final : public errors::ErrorValue {
 public:
  Wrapped(std::string text, errors::Error inner)
      : text_(std::move(text)), inner_(std::move(inner)) {}
  // inner_ must not be null, since it is dereferenced here. "outer" around ErrNotFound reads
  // "outer: 资源不存在".
  std::string Error() const override { return text_ + ": " + inner_->Error(); }

 private:
  std::string text_;
  errors::Error inner_;
};

TEST(ResErrorTest, AnswersAndLogEntries) {
  // Has a Key but no ERR, so the answer takes the {Key: message} form and logs nothing although
  // its status is 4xx.
  auto keyed = std::make_shared<errors::ResponseError>(400, "必须填写", 400);
  keyed->Key = "name";
  // The message is left empty so that ResError has to take it from the cause.
  auto with_cause = std::make_shared<errors::ResponseError>(409, "", 409);
  with_cause->ERR = errors::Plain("version conflict");

  struct Case {
    const char* name;
    errors::Error error;
    std::optional<int> status;
    // The HTTP status and the body's code are separate: a given status replaces the first and
    // leaves the second. A plain error answered with 503 therefore still carries "code":400 in its
    // body.
    int want_status;
    const char* want_body;
    const char* want_level;  // nullptr: no log line
    const char* want_msg;
  } cases[] = {
      {"not found",
       errors::ErrNotFound,
       {},
       404,
       R"({"code":404,"message":"资源不存在"})",
       nullptr,
       nullptr},
      {"no error",
       nullptr,
       {},
       500,
       R"({"code":500,"message":"服务器发生错误"})",
       nullptr,
       nullptr},
      {"internal",
       errors::ErrInternalServer,
       {},
       500,
       R"({"code":500,"message":"服务器发生错误"})",
       nullptr,
       nullptr},
      {"plain error becomes a bad request",
       errors::Plain("bad query"),
       {},
       400,
       R"({"code":400,"message":"bad query"})",
       "warning",
       "bad query"},
      {"per-cent signs are literal",
       errors::Plain("100% of %s %d"),
       {},
       400,
       R"({"code":400,"message":"100% of %s %d"})",
       "warning",
       "100% of %s %d"},
      {"a wrapped response error is a plain error",
       std::make_shared<Wrapped>("outer", errors::ErrNotFound),
       {},
       400,
       R"({"code":400,"message":"outer: 资源不存在"})",
       "warning",
       "outer: 资源不存在"},
      {"given status replaces the answer's", errors::ErrNotFound, 200, 200,
       R"({"code":404,"message":"资源不存在"})", nullptr, nullptr},
      {"5xx cause is logged as error", errors::Plain("db down"), 503, 503,
       R"({"code":400,"message":"db down"})", "error", "db down"},
      {"below 400 no entry", errors::Plain("odd"), 302, 302, R"({"code":400,"message":"odd"})",
       nullptr, nullptr},
      {"key form", keyed, {}, 400, R"({"name":"必须填写"})", nullptr, nullptr},
      {"cause fills an empty message",
       with_cause,
       {},
       409,
       R"({"code":409,"message":"version conflict"})",
       "warning",
       "version conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, made before the answer, keeps lines of earlier cases out of the
    // count.
    testing::LogCapture logs;
    auto exchange = Answer([&c](router::Context& ctx) { return ResError(ctx, c.error, c.status); });
    EXPECT_EQ(exchange->writer.Status(), c.want_status);
    EXPECT_EQ(exchange->writer.Body(), c.want_body);
    EXPECT_EQ(Stored(*exchange->context), c.want_body);
    EXPECT_EQ(exchange->SentHeader("Content-Type"), "application/json; charset=utf-8");
    const auto lines = logs.Lines();
    if (c.want_level == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(lines.empty()) << lines.front().dump();
      continue;
    }
    // ASSERT rather than EXPECT, because the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], c.want_level);
    EXPECT_EQ(lines[0]["msg"], c.want_msg);
    // The stack is added through NewStackContext, which ResError uses for causes answered with 500
    // or above; a warning must not have one.
    EXPECT_EQ(lines[0].contains("stack"), std::string(c.want_level) == "error");
  }
  // None of the answers changed the catalogue or the errors given.
  EXPECT_EQ(errors::ErrNotFound->StatusCode, 404);
  // The plain errors above put their text and cause into a copy of this entry. Writing through the
  // shared pointer would leave a text such as "bad query" here.
  EXPECT_EQ(errors::ErrBadRequest->Message, "请求发生错误");
  EXPECT_EQ(errors::ErrBadRequest->ERR, nullptr);
  EXPECT_EQ(with_cause->Message, "");
}

TEST(ResErrorTest, LogEntriesCarryTheRequestContext) {
  testing::LogCapture logs;
  testing::Exchange exchange("GET", "/core/node");
  exchange.chain = {[](router::Context& c) {
    // Must come before ResError, which takes c.Ctx() at the moment it logs.
    c.SetCtx(logger::NewTraceIDContext(c.Ctx(), "abc"));
    // The temporary error may die on return: ResError is not a coroutine and is done with the
    // error by then, while the awaitable it returns owns the body text.
    return ResError(c, errors::Plain("bad"));
  }};
  exchange.Run();
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["trace_id"], "abc");
}

TEST(ResErrorTest, ConcurrentAnswersKeepTheirOwnMessages) {
  constexpr int kRounds = 200;
  // One list per thread, so the workers need no lock; the lists are read after both joins.
  std::vector<std::string> failures[2];
  auto worker = [&failures](int id) {
    // Both texts give the same code and status, so a mix-up between threads can show only in the
    // message.
    const std::string text = id == 0 ? "first failure" : "second failure";
    const std::string want = R"({"code":400,"message":")" + text + R"("})";
    for (int i = 0; i < kRounds; ++i) {
      auto exchange =
          Answer([&text](router::Context& c) { return ResError(c, errors::Plain(text)); });
      if (exchange->writer.Body() != want || exchange->writer.Status() != 400) {
        failures[id].push_back(exchange->writer.Body());
      }
    }
  };
  testing::LogCapture logs(logger::kError);  // warnings are not needed here
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
  EXPECT_EQ(errors::ErrBadRequest->Message, "请求发生错误");
  EXPECT_EQ(errors::ErrBadRequest->StatusCode, 400);
}

TEST(ResErrorTest, AnAnswerAlreadyBegunKeepsItsStatus) {
  testing::Exchange exchange("GET", "/core/node");
  exchange.chain = {[](router::Context& c) -> net::awaitable<void> {
    c.Writer().WriteHeader(201);
    co_await c.Writer().Write("[1,");
    // The 404 comes too late to replace 201, but the body is still appended, so the result is
    // "[1," followed by the error object.
    co_await ResError(c, errors::ErrNotFound);
  }};
  exchange.Run();
  EXPECT_EQ(exchange.writer.Status(), 201);
  EXPECT_EQ(exchange.writer.Body(), R"([1,{"code":404,"message":"资源不存在"})");
}

TEST(ResJSONTest, ProjectPlaceholderIsFilledOnGet) {
  // std::map keeps the keys sorted, which fixes the order in the expected text. The path holds two
  // placeholders, so the replacement has to go on after its first match.
  const std::map<std::string, std::string> value = {
      {"db", "__project_id__"}, {"path", "/data/__project_id__/__project_id__"}};
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* header;  // x-request-project, nullptr for none
    const char* want;
  } cases[] = {
      {"header", "GET", "/core/node", "p1", R"({"db":"p1","path":"/data/p1/p1"})"},
      {"header wins over query", "GET", "/core/node?x-request-project=q1", "p1",
       R"({"db":"p1","path":"/data/p1/p1"})"},
      {"query", "GET", "/core/node?x-request-project=q1", nullptr,
       R"({"db":"q1","path":"/data/q1/q1"})"},
      {"empty header falls back to query", "GET", "/core/node?x-request-project=q1", "",
       R"({"db":"q1","path":"/data/q1/q1"})"},
      {"default", "GET", "/core/node", nullptr,
       R"({"db":"default","path":"/data/default/default"})"},
      {"POST keeps the placeholder", "POST", "/core/node", "p1",
       R"({"db":"__project_id__","path":"/data/__project_id__/__project_id__"})"},
      {"a quote cannot end the string", "GET", "/core/node", R"(a","x":"y)",
       R"({"db":"a\",\"x\":\"y","path":"/data/a\",\"x\":\"y/a\",\"x\":\"y"})"},
      {"markup is escaped as everywhere else", "GET", "/core/node", "<b>&",
       R"({"db":"\u003cb\u003e\u0026","path":"/data/\u003cb\u003e\u0026/\u003cb\u003e\u0026"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Exchange exchange(c.method, c.target);
    // Null sends no header, while "" sends an empty one, which GetProjectName treats like a
    // missing one.
    if (c.header != nullptr) exchange.Header("X-Request-Project", c.header);
    exchange.chain = {[&value](router::Context& ctx) { return ResSuccess(ctx, value); }};
    exchange.Run();
    EXPECT_EQ(exchange.writer.Body(), c.want);
    EXPECT_EQ(Stored(*exchange.context), c.want);
    // This alone would not catch a missing escape: a","x":"y inserted raw still gives valid JSON,
    // with an extra member. The exact comparison above catches that.
    EXPECT_TRUE(nlohmann::json::accept(exchange.writer.Body()));
  }
}

TEST(ResJSONTest, StatusesWithoutBodyStoreTheBytesButSendNone) {
  // 101 stands for the whole 1xx range; 204 and 304 are tested singly by BodyAllowedForStatus.
  for (int status : {204, 304, 101}) {
    SCOPED_TRACE(status);
    auto exchange = Answer([status](router::Context& c) { return ResJSON(c, status, "x"); });
    EXPECT_EQ(exchange->writer.Status(), status);
    EXPECT_EQ(exchange->writer.Body(), "");
    EXPECT_EQ(Stored(*exchange->context), R"("x")");
  }
}

TEST(ResJSONTest, AContentTypeSetByTheHandlerIsKept) {
  auto exchange = Answer([](router::Context& c) {
    // Has to be set before ResOK, which adds its own type when it finds none.
    c.SetHeader("Content-Type", "application/problem+json");
    return ResOK(c);
  });
  EXPECT_EQ(exchange->SentHeader("Content-Type"), "application/problem+json");
  EXPECT_EQ(exchange->writer.Body(), R"({"status":"OK"})");
}

TEST(ResJSONTest, EndsTheChainAndReplacesTheStoredBody) {
  testing::Exchange exchange("GET", "/core/node");
  bool after = false;
  // The earlier value shows that the answer overwrites the key; the last handler would set the
  // flag if the chain went on.
  exchange.chain = {testing::StoreHandler(kResBodyKey, std::string("earlier")),
                    [](router::Context& c) { return ResOK(c); },
                    [&after](router::Context&) -> net::awaitable<void> {
                      after = true;
                      co_return;
                    }};
  exchange.Run();
  EXPECT_FALSE(after);
  EXPECT_TRUE(exchange.context->IsAborted());
  EXPECT_EQ(Stored(*exchange.context), R"({"status":"OK"})");
}

TEST(ResJSONTest, AValueThatCannotBeEncodedIsAFault) {
  testing::Exchange exchange("GET", "/core/node");
  // JSON has no form for NaN, so ResJSON throws before it reaches the writer, and the body stays
  // empty.
  exchange.chain = {[](router::Context& c) { return ResJSON(c, 200, std::nan("")); }};
  EXPECT_THROW(exchange.Run(), EncodeFault);
  EXPECT_EQ(exchange.writer.Body(), "");
}

TEST(RequestReadersTest, GetUserID) {
  struct Case {
    const char* name;
    // An empty any means that nothing is stored for the case.
    std::any stored;
    const char* want;
  } cases[] = {
      {"nothing stored", std::any(), ""},
      {"text", std::string("u-7"), "u-7"},
      {"another kind", 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Exchange exchange("GET", "/core/node");
    // Differs from every expected value, so a handler that did not run cannot pass as an empty id.
    std::string got = "unset";
    exchange.chain = {[&](router::Context& ctx) -> net::awaitable<void> {
      if (c.stored.has_value()) ctx.Set(kUserIDKey, c.stored);
      got = GetUserID(ctx);
      co_return;
    }};
    exchange.Run();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace svc::response
