// Time per call of the node query's sort rewrite, the per-request work of GET /core/node before
// it is forwarded, for the queries bench/proxy sends and a larger one.
//
// Build and run (from the repository root):
//   BUILD_DIR=build NINJA_TARGETS=rewrite_query scripts/build && build/rewrite_query
#include <benchmark/benchmark.h>

#include <string>

#include "internal/app/bll/b_query.h"

namespace {

void Rewrite(benchmark::State& state, const std::string& query) {
  for (auto _ : state) {
    auto rewritten = app::bll::RewriteQuery(query);
    if (!rewritten) state.SkipWithError("the query did not decode");
    benchmark::DoNotOptimize(rewritten);
  }
}

const std::string kNoSort = R"({"filter":{"type":"pump"},"limit":10})";
const std::string kSortName = R"({"sort":{"name":1}})";
const std::string kLarger =
    R"({"filter":{"type":{"$in":["pump","valve"]},"created":{"$gte":{"$date":"2026-01-01T00:00:00Z"}},)"
    R"("_id":{"$oid":"5c6121b9982d2073b1a82801"}},"sort":{"status":-1,"name":1},"skip":20,"limit":10})";

}  // namespace

BENCHMARK_CAPTURE(Rewrite, no_sort, kNoSort);
BENCHMARK_CAPTURE(Rewrite, sort_name, kSortName);
BENCHMARK_CAPTURE(Rewrite, larger, kLarger);
BENCHMARK_MAIN();
