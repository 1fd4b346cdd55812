/*
 * Fills one static Config once per process and turns it back into JSON. MustLoad runs Load under a
 * once flag and either moves the result into g_config, which the reference C exposes, or prints
 * the failure and exits. PrintWithJSON reads the record through C, so it has to come after
 * MustLoad: before that, PrintConfig is still off and nothing is printed.
 */
#include "internal/app/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

#include "internal/app/config/load.h"
#include "service/base/text/std_log.h"
#include "service/json/json.h"

namespace app::config {
namespace {

Config g_config;
std::once_flag g_load_once;

}  // namespace

// Bound to the object itself, not to a copy, so what MustLoad assigns later shows through it.
// Pointers into its strings taken before that assignment do not stay valid.
const Config& C = g_config;

void MustLoad(const std::vector<std::string>& paths) {
  std::call_once(g_load_once, [&paths] {
    svc::errors::Result<Config> result = Load(paths);
    if (!result) {
      const std::string line =
          svc::text::StdLogLine(std::time(nullptr), svc::config::FailureText(result.error()));
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      std::exit(1);
    }
    g_config = std::move(result).value();
  });
}

void WriteJSON(svc::json::Writer& w, const Config& v) {
  w.BeginObject();
  w.Key("RunMode");
  w.String(v.RunMode);
  w.Key("PrintConfig");
  w.Bool(v.PrintConfig);
  w.Key("Swagger");
  w.Bool(v.Swagger);
  w.Key("Mongo");
  svc::json::Encode(w, v.Mongo);
  w.Key("Log");
  svc::json::Encode(w, v.Log);
  w.Key("DB");
  w.String(v.DB);
  w.Key("RefreshInterval");
  // Written as a nanosecond count: 2m becomes 120000000000, which the decoder reads back as the
  // same duration.
  w.Int(v.RefreshInterval.count());
  w.Key("Refresh");
  WriteJSON(w, v.Refresh);
  w.Key("HTTP");
  svc::json::Encode(w, v.HTTP);
  w.Key("CORS");
  svc::json::Encode(w, v.CORS);
  w.Key("GZIP");
  svc::json::Encode(w, v.GZIP);
  w.Key("Metrics");
  svc::json::Encode(w, v.Metrics);
  w.Key("Health");
  WriteJSON(w, v.Health);
  w.Key("RateLimiter");
  svc::json::Encode(w, v.RateLimiter);
  w.Key("JWTAuth");
  svc::json::Encode(w, v.JWTAuth);
  w.Key("CoreAddress");
  w.String(v.CoreAddress);
  w.EndObject();
}

void WriteJSON(svc::json::Writer& w, const RefreshOptions& v) {
  w.BeginObject();
  w.Key("Lease");
  w.Int(v.Lease.count());
  w.Key("Batch");
  w.Int(v.Batch);
  w.Key("Width");
  w.Int(v.Width);
  w.EndObject();
}

void WriteJSON(svc::json::Writer& w, const HealthOptions& v) {
  w.BeginObject();
  w.Key("Path");
  w.String(v.Path);
  w.EndObject();
}

void PrintWithJSON(const Config& config, std::ostream& out) {
  if (!config.PrintConfig) return;
  const svc::json::Encoded encoded = svc::json::MarshalIndent(config, "", " ");
  if (!encoded) {
    out << "[CONFIG] JSON marshal error: " << encoded.error()->Error();
  } else {
    out << encoded.value() << '\n';
  }
  out.flush();
}

void PrintWithJSON() { PrintWithJSON(C, std::cout); }

namespace testing {
// Goes round g_load_once, so a first MustLoad after this still loads and overwrites the
// replacement.
void ReplaceC(const Config& config) { g_config = config; }
}  // namespace testing

}  // namespace app::config
