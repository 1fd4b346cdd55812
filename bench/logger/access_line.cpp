// Time per access-log line, the whole of it: from the answered request's context (header fields
// masked and grouped, the stored 404 body, the bound trace id) through the logger's layout to an
// output that drops the bytes. Arguments: the number of request header fields (1: Host alone,
// as wrk sends; 8: a browser's), and the layout (0 JSON, 1 text).
//
// Build and run (from the repository root):
//   BUILD_DIR=build NINJA_TARGETS=access_line scripts/build && build/access_line
#include "service/web/middleware/access_line.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "service/logger/logger.h"
#include "service/web/response/response.h"
#include "service/web/router/context.h"
#include "service/web/router/response_recorder.h"
#include "service/web/router/string_view.h"

namespace {

namespace logger = svc::logger;
namespace middleware = svc::middleware;
namespace router = svc::router;

// An output that takes every line and keeps nothing.
class NullOutput final : public logger::Output {
 public:
  bool Write(std::string_view line, std::string& /*reason*/) override {
    benchmark::DoNotOptimize(line.data());
    return true;
  }
};

// The answer as GET /core/x leaves it: 404 with the 54-byte error body.
class NotFoundAnswer final : public router::ResponseRecorder {
 public:
  [[nodiscard]] int Status() const override { return 404; }
  [[nodiscard]] std::int64_t Size() const override { return 54; }
};

// A browser's request head, in the order it sends the fields; the first is what wrk sends.
constexpr std::string_view kFields[][2] = {
    {"Host", "127.0.0.1:8080"},
    {"User-Agent",
     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36"},
    {"Accept", "application/json, text/plain, */*"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8"},
    {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1LTEifQ.c2lnbmF0dXJl"},
    {"x-request-id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
    {"Connection", "keep-alive"},
};

void AccessLine(benchmark::State& state) {
  const auto header_fields = static_cast<std::size_t>(state.range(0));
  router::Request request;
  request.method_string("GET");
  request.target("/core/x");
  request.version(11);
  for (std::size_t i = 0; i < header_fields && i < std::size(kFields); ++i) {
    request.insert(router::ToBeast(kFields[i][0]), router::ToBeast(kFields[i][1]));
  }
  NotFoundAnswer answer;
  router::Context c(request, answer, "127.0.0.1");
  c.Set(svc::response::kResBodyKey,
        std::string("{\"code\":404,\"message\":\"\xe8\xb5\x84\xe6\xba\x90\xe4\xb8\x8d\xe5\xad\x98"
                    "\xe5\x9c\xa8\"}"));
  const middleware::AccessLineStart start{
      c.Path(),
      logger::NewTraceIDContext(svc::contextx::Context(), "trace-id-9593-2026.12.17.22.07.54.78-4"),
      std::chrono::steady_clock::now(), std::nullopt};

  logger::SetVersion("v3.0.1");
  logger::SetLevel(logger::kInfo);
  logger::SetFormatter(state.range(1) == 0 ? "json" : "text");
  logger::SetOutput(std::make_shared<NullOutput>());
  for (auto _ : state) middleware::WriteAccessLine(c, start, 4096);
  logger::SetOutput(logger::Stderr());
}

}  // namespace

BENCHMARK(AccessLine)->ArgNames({"fields", "text"})->ArgsProduct({{1, 8}, {0, 1}});
BENCHMARK_MAIN();
