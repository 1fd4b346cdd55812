// The service's configuration record and its process-wide instance C. C starts zeroed, is filled
// once by MustLoad on the main thread before any other work starts (a failure ends the process
// with status 1), and is read-only afterwards, so readers on any thread need no lock.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "service/config/config.h"

namespace app::config {

// Options of the name refresh task for large collections, several instances and large fleets;
// each keeps today's behaviour when absent or 0.
struct RefreshOptions {
  std::chrono::nanoseconds Lease{0};  // one refresher among the instances sharing the database
  int Batch = 0;                      // nodes per bulk write (a bulk pass); 0: the serial pass
  int Width = 0;  // digits of the number in "_name" at least, 3 to 20; 0: 3 (checked at start-up)
};

constexpr auto Fields(std::type_identity<RefreshOptions>) {
  return std::tuple{svc::config::Field{"Lease", &RefreshOptions::Lease},
                    svc::config::Field{"Batch", &RefreshOptions::Batch},
                    svc::config::Field{"Width", &RefreshOptions::Width}};
}

// The health check: served only when Path is set.
struct HealthOptions {
  std::string Path;  // where the health is answered (say "/healthz"); empty: nowhere
};

constexpr auto Fields(std::type_identity<HealthOptions>) {
  return std::tuple{svc::config::Field{"Path", &HealthOptions::Path}};
}

struct Config {
  std::string RunMode;       // engine mode: "debug", "release" or "test"; empty means debug
  bool PrintConfig = false;  // print the loaded configuration at start-up
  bool Swagger = false;      // serve the API document
  svc::config::Mongo Mongo;  // document store connection
  svc::config::Log Log;      // logger set-up
  std::string DB;            // database that holds the node collection
  std::chrono::nanoseconds RefreshInterval{0};  // pause between two name refresh rounds
  RefreshOptions Refresh;                       // how the refresh scales
  svc::config::HTTP HTTP;                       // listener
  svc::config::CORS CORS;                       // cross-origin handling
  svc::config::GZIP GZIP;                       // response compression
  svc::config::Metrics Metrics;                 // the Prometheus scrape route
  HealthOptions Health;                         // the health check route
  svc::config::RateLimiter RateLimiter;         // carried and printed; not used
  svc::config::JWTAuth JWTAuth;                 // carried and printed; not used
  std::string CoreAddress;  // base address of the core service node queries go to

  // True when RunMode is "debug" or empty (the default mode).
  [[nodiscard]] bool IsDebugMode() const { return RunMode.empty() || RunMode == "debug"; }
};

// The one list of Config's fields: decoding (decode.h) and printing (WriteJSON) follow it.
constexpr auto Fields(std::type_identity<Config>) {
  return std::tuple{svc::config::Field{"RunMode", &Config::RunMode},
                    svc::config::Field{"PrintConfig", &Config::PrintConfig},
                    svc::config::Field{"Swagger", &Config::Swagger},
                    svc::config::Field{"Mongo", &Config::Mongo},
                    svc::config::Field{"Log", &Config::Log},
                    svc::config::Field{"DB", &Config::DB},
                    svc::config::Field{"RefreshInterval", &Config::RefreshInterval},
                    svc::config::Field{"Refresh", &Config::Refresh},
                    svc::config::Field{"HTTP", &Config::HTTP},
                    svc::config::Field{"CORS", &Config::CORS},
                    svc::config::Field{"GZIP", &Config::GZIP},
                    svc::config::Field{"Metrics", &Config::Metrics},
                    svc::config::Field{"Health", &Config::Health},
                    svc::config::Field{"RateLimiter", &Config::RateLimiter},
                    svc::config::Field{"JWTAuth", &Config::JWTAuth},
                    svc::config::Field{"CoreAddress", &Config::CoreAddress}};
}

// The process-wide configuration (read-only view; MustLoad is its only writer).
extern const Config& C;

// Loads the configuration from the first path's search into C, once per process; later calls do
// nothing. On any failure writes "YYYY/MM/DD hh:mm:ss <message> <error>" to stderr and ends the
// process with status 1 (see load.h for the algorithm and the messages).
void MustLoad(const std::vector<std::string>& paths);

// When C.PrintConfig is on: C as indented JSON (one blank per level) plus "\n" on stdout, secrets
// masked; on an encoding failure "[CONFIG] JSON marshal error: <text>" without a newline.
void PrintWithJSON();
// The same for any record and stream (used by PrintWithJSON and by tests).
void PrintWithJSON(const Config& config, std::ostream& out);

// JSON encoding of Config, RefreshOptions and HealthOptions by their field tables: field names
// as keys in declaration order, RefreshInterval as integer nanoseconds, absent lists as null,
// JWTAuth.SigningKey and the Mongo.Addr password masked.
using svc::config::WriteJSON;

namespace testing {
// Replaces C for a test; never called by the service.
void ReplaceC(const Config& config);
}  // namespace testing

}  // namespace app::config
