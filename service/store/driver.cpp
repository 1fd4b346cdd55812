#include "service/store/driver.h"

#include <mongoc/mongoc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "service/logger/logger.h"

namespace svc::store::detail {
namespace {

std::atomic<int> live_pools{0};

// The driver's own handler prints debug lines to standard output, which the service keeps for
// its configuration printout and its log lines; driver warnings are only worth a debug line.
void RouteDriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  logger::Debugf(
      "mongo driver {}: {}", mongoc_log_level_str(level),
      std::string(domain != nullptr ? domain : "") + ": " + (message != nullptr ? message : ""));
}

void CleanupAtExit() {
  if (live_pools.load() == 0) mongoc_cleanup();
}

}  // namespace

void EnsureDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(RouteDriverLog, nullptr);
    mongoc_init();
    std::atexit(CleanupAtExit);
  });
}

void PoolCreated() { live_pools.fetch_add(1); }
void PoolDestroyed() { live_pools.fetch_sub(1); }
int LivePools() { return live_pools.load(); }

}  // namespace svc::store::detail
