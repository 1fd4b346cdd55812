// Time per call of the JSON layout for an access-log line: the fields GET /core/x gives its line
// (with the context's trace id, tag and version merged in), formatted into a reused buffer.
//
// Build and run (from the repository root):
//   BUILD_DIR=build NINJA_TARGETS=format_line scripts/build && build/format_line
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "service/logger/layout.h"

namespace {

namespace logger = svc::logger;

void FormatAccessLine(benchmark::State& state) {
  const logger::ValueLists headers = {{"Accept-Encoding", {"identity"}},
                                      {"Host", {"127.0.0.1:46365"}}};
  const logger::FieldRef fields[] = {
      {"content_length", std::int64_t{0}},
      {"header", &headers},
      {"ip", std::string_view("127.0.0.1")},
      {"method", std::string_view("GET")},
      {"proto", std::string_view("HTTP/1.1")},
      {"res_body", std::string_view("{\"code\":404,\"message\":\"资源不存在\"}")},
      {"res_length", std::int64_t{54}},
      {"res_status", std::int64_t{404}},
      {"tag", std::string_view("__request__")},
      {"trace_id", std::string_view("trace-id-9593-2026.12.17.22.07.54.78-4")},
      {"url", std::string_view("/core/x")},
      {"user_agent", std::string_view("")},
      {"user_id", std::string_view("")},
      {"version", std::string_view("v3.0.1")},
  };
  logger::Record record;
  record.time = std::chrono::system_clock::now();
  record.message = "[http] /core/x-GET-127.0.0.1-404(0ms)";
  record.extra = fields;
  std::string line;
  for (auto _ : state) {
    if (logger::FormatJSON(record, line) != nullptr) state.SkipWithError("no line");
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["bytes"] = static_cast<double>(line.size());
}

}  // namespace

BENCHMARK(FormatAccessLine);
BENCHMARK_MAIN();
