/*
 * Answers from a single cached conversion per thread and calls localtime_r only on a miss,
 * refilling the entry afterwards.
 */
#include "service/logger/local_time.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace svc::logger {
namespace {

struct Cached {
  bool valid = false;
  std::time_t second = 0;
  bool has_zone = false;  // TZ was set
  std::string zone;       // its value
  std::tm local{};
};

// A null zone means TZ is unset, which differs from TZ set to an empty string although the stored
// text is empty in both cases.
bool SameZone(const Cached& cached, const char* zone) {
  if (zone == nullptr) return !cached.has_zone;
  return cached.has_zone && cached.zone == zone;
}

}  // namespace

std::tm LocalTime(std::time_t seconds) {
  thread_local Cached cached;
  const char* zone = std::getenv("TZ");
  if (cached.valid && cached.second == seconds && SameZone(cached, zone)) return cached.local;
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    // A failure is not cached, so the next call converts again.
    cached.valid = false;
    return std::tm{};
  }
  cached.valid = true;
  cached.second = seconds;
  cached.has_zone = zone != nullptr;
  if (zone != nullptr) {
    cached.zone.assign(zone);
  } else {
    cached.zone.clear();
  }
  cached.local = local;
  return local;
}

}  // namespace svc::logger
