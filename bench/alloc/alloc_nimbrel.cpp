// Heap allocations per request on the HTTP hot paths of the running service, process-wide.
//
// Build and run (from the repository root):
//   BUILD_DIR=build NINJA_TARGETS=alloc_nimbrel scripts/build && build/alloc_nimbrel
// Allocation sites instead of the benchmarks (top sites per request, for N requests per path):
//   ALLOC_SITES=2000 build/alloc_nimbrel
//
// The program starts the service in-process with the service's own start-up, app::Init: the
// configuration loaded by MustLoad from a file in a temporary directory (RunMode release, JSON log
// at info level to a rotated file there, CORS and gzip off, the refresh every hour), the logger,
// the wiring of BuildInjector (document store client, refresh task, node query proxy, engine
// assembly) and the HTTP server on a free 127.0.0.1 port. Its database is the test server of
// tests/support (FerretDB, started on a free port; scripts/setup builds it), its core service the
// stand-in of tests/support on another port, which answers every request with a fixed ~1 KiB JSON
// and allocates nothing. Nothing is measured before the refresh task's first pass (over an empty
// collection) has ended.
// The benchmark thread is a keep-alive client on a raw socket with fixed buffers (raw_client.h),
// so it allocates nothing; each iteration sends one request (Host header only) and reads its whole
// answer (Content-Length). Paths:
//   GET /metrics                 404, outside /core/: no trace id, no access-log line
//   GET /core/x                  404 with X-Trace-Id and one access-log line
//   GET /core/node?query=%7B%7D  200, relayed from the stand-in core through the pooled transport
//
// The counters allocs/req and bytes/req are the change of the process-wide counts of the
// counting allocator (counting_allocator.h) over the timed loop divided by its iterations: they
// include every thread of the process (the server's event loops, the logger), which is the point.
// Each run first sends unmeasured requests on its connection, so one-off allocations (connection
// state, buffers, pools, the upstream connection) are not counted.
//
// ALLOC_SITES=N records the stack of every allocation over N requests per path after a warm-up
// and prints the sites (sites.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/alloc/counting_allocator.h"
#include "bench/alloc/raw_client.h"
#include "bench/alloc/sites.h"
#include "internal/app/app.h"
#include "internal/app/bll/b_task.h"
#include "service/logger/logger.h"
#include "tests/support/stand_in_core.h"
#include "tests/support/test_database.h"

namespace bench::alloc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "alloc_nimbrel: %s\n", what.c_str());
  std::exit(1);
}

struct Path {
  const char* name;     // benchmark name
  std::string request;  // the bytes sent
  int status;           // the expected status
  bool traced;          // answers with X-Trace-Id and writes an access-log line
  bool relayed;         // the body is the stand-in core's
};

std::vector<Path> Paths() {
  auto get = [](const char* target) {
    return std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  return {{"GET /metrics", get("/metrics"), 404, false, false},
          {"GET /core/x", get("/core/x"), 404, true, false},
          {"GET /core/node?query={}", get("/core/node?query=%7B%7D"), 200, true, true}};
}

constexpr std::string_view kNotFoundBody = R"({"code":404,"message":"资源不存在"})";

// The core's answer: a JSON array of node records, about 1 KiB.
std::string CoreBody() {
  std::string body = R"({"code":0,"data":[)";
  for (int i = 1; body.size() < 1000; ++i) {
    if (i > 1) body += ',';
    char record[96];
    std::snprintf(record, sizeof record,
                  R"({"_id":"n%04d","name":"pump-%d","_name":"pump-%03d","online":true})", i, i, i);
    body += record;
  }
  return body + "]}";
}

struct Service {
  std::filesystem::path dir;
  std::filesystem::path log_file;
  std::unique_ptr<testsupport::StandInCore> core;
  int port = 0;
  app::Running running;
  svc::errors::Cleanup stop;
};

Service* g_service = nullptr;

// Waits until the refresh task pauses after its first pass.
void AwaitFirstRefresh(const app::bll::Task& task) {
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    if (task.Status().state == app::bll::LoopStatus::State::kWaiting) return;
    std::this_thread::sleep_for(10ms);
  }
  Die("the refresh task did not finish its first pass within 30 s");
}

void StartService(Service& s) {
  char dir_template[] = "/tmp/alloc_nimbrel.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) Die("mkdtemp failed");
  s.dir = dir_template;
  s.log_file = s.dir / "nimbrel.log";
  std::string mongo;
  std::string database;
  try {
    s.core = std::make_unique<testsupport::StandInCore>(CoreBody());
    mongo = testsupport::TestDatabase::Uri();
    database = testsupport::TestDatabase::DatabaseName();
    s.port = testsupport::TestDatabase::FreePort();
  } catch (const std::exception& e) {
    Die(e.what());
  }

  // The configuration as production runs it, read by the service's own start-up.
  const std::filesystem::path conf = s.dir / "config.json";
  {
    std::ofstream out(conf);
    out << R"({"RunMode": "release", "PrintConfig": false, "Swagger": false,)"
        << R"( "Mongo": {"Addr": ")" << mongo << R"("}, "DB": ")" << database << R"(",)"
        << R"( "RefreshInterval": "1h", "CoreAddress": "http://127.0.0.1:)" << s.core->port()
        << R"(", "Log": {"Level": 4, "Format": "json", "Output": "file", "OutputFile": ")"
        << s.log_file.string()
        << R"(", "MaxAge": 0, "RotationTime": 60, "RotationSize": 0, "RotationCount": 7},)"
        << R"( "HTTP": {"Host": "127.0.0.1", "Port": )" << s.port
        << R"(, "ShutdownTimeout": 5, "MaxContentLength": 67108864, "MaxLoggerLength": 4096},)"
        << R"( "CORS": {"Enable": false}, "GZIP": {"Enable": false}})";
  }
  const svc::contextx::Context root = svc::logger::NewTagContext({}, "__main__");
  auto init =
      app::Init(root, {app::SetConfigFile(conf.string()), app::SetVersion("alloc_nimbrel")});
  if (!init) Die("start-up: " + init.error()->Error());
  s.running = init->product;
  s.stop = init->cleanup;
  AwaitFirstRefresh(*s.running.injector->TaskBll);
}

void StopService(Service& s) {
  s.stop();
  (void)s.running.injector->TaskBll->Join(Clock::now() + 2s);
  s.core.reset();
  testsupport::TestDatabase::TearDown();
  std::error_code ignored;
  std::filesystem::remove_all(s.dir, ignored);
}

std::string ReadLog(const Service& s) {
  svc::logger::Flush();
  std::ifstream in(s.log_file);  // the link to the current file
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t CountLines(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// One answer as the path must give it; the reason when it does not.
std::string CheckAnswer(const Path& path, const Answer& a) {
  if (a.status != path.status) return "status " + std::to_string(a.status);
  if (path.relayed) {
    if (a.body != g_service->core->body()) return "body differs from the core's";
  } else if (a.body != kNotFoundBody) {
    return "body " + std::string(a.body);
  }
  const bool has_trace = !RawClient::Field(a.head, "X-Trace-Id").empty();
  if (has_trace != path.traced) return has_trace ? "unexpected X-Trace-Id" : "no X-Trace-Id";
  return "";
}

// Before measuring: every path answers as it should, and only /core/ paths are logged.
void CheckService() {
  for (const Path& path : Paths()) {
    const std::string before = ReadLog(*g_service);
    RawClient client(g_service->port);
    Answer answer;
    for (int i = 0; i < 3; ++i) {
      if (!client.RoundTrip(path.request, answer)) {
        Die(std::string(path.name) + ": " + client.error());
      }
      std::string problem = CheckAnswer(path, answer);
      if (!problem.empty()) Die(std::string(path.name) + ": " + problem);
    }
    // The access-log line is written as the chain unwinds, which may be after the answer left.
    const std::size_t expected = path.traced ? 3 : 0;
    std::size_t logged = 0;
    for (auto until = Clock::now() + 2s;;) {
      std::this_thread::sleep_for(100ms);
      logged = CountLines(ReadLog(*g_service), "[http]") - CountLines(before, "[http]");
      if (logged >= expected || Clock::now() > until) break;
    }
    if (logged != expected) {
      Die(std::string(path.name) + ": " + std::to_string(logged) +
          " access-log lines for 3 requests");
    }
  }
}

constexpr int kWarmup = 500;

void BM_Request(benchmark::State& state, const Path& path) {
  RawClient client(g_service->port);
  Answer answer;
  for (int i = 0; i < kWarmup; ++i) {
    if (!client.RoundTrip(path.request, answer)) {
      state.SkipWithError(client.error());
      return;
    }
  }
  if (std::string problem = CheckAnswer(path, answer); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const Counts before = Counted();
  for (auto _ : state) {
    if (!client.RoundTrip(path.request, answer)) {
      state.SkipWithError(client.error());
      break;
    }
  }
  const Counts after = Counted();
  const double iterations = static_cast<double>(state.iterations());
  if (iterations > 0) {
    state.counters["allocs/req"] =
        static_cast<double>(after.allocations - before.allocations) / iterations;
    state.counters["bytes/req"] = static_cast<double>(after.bytes - before.bytes) / iterations;
  }
}

// Records `requests` requests of every path after a warm-up and prints their allocation sites.
void ReportSites(int requests) {
  constexpr std::size_t kCapacity = 400'000;
  auto* records = static_cast<StackRecord*>(std::calloc(kCapacity, sizeof(StackRecord)));
  if (records == nullptr) Die("no memory for the stack records");
  SiteReport report;
  for (const Path& path : Paths()) {
    RawClient client(g_service->port);
    Answer answer;
    for (int i = 0; i < kWarmup; ++i) {
      if (!client.RoundTrip(path.request, answer)) Die(client.error());
    }
    const Counts before = Counted();
    StartRecording(records, kCapacity);
    for (int i = 0; i < requests; ++i) {
      if (!client.RoundTrip(path.request, answer)) Die(client.error());
    }
    const std::uint64_t counted = Counted().allocations - before.allocations;
    const std::size_t recorded = StopRecording();
    report.Print(path.name, records, recorded, counted, requests);
  }
  std::free(records);
}

}  // namespace
}  // namespace bench::alloc

int main(int argc, char** argv) {
  using namespace bench::alloc;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  LoadUnwinder();  // now, not inside operator new
  Service service;
  g_service = &service;
  StartService(service);
  CheckService();

  static const std::vector<Path> paths = Paths();
  if (const char* sites = std::getenv("ALLOC_SITES"); sites != nullptr && std::atoi(sites) > 0) {
    ReportSites(std::atoi(sites));
  } else {
    for (const Path& path : paths) {
      benchmark::RegisterBenchmark(path.name, [&path](benchmark::State& state) {
        BM_Request(state, path);
      })->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  StopService(service);
  return 0;
}
