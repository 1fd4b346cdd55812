/*
 * Builds the timestamp in three steps: date and time, optional fraction, then the offset taken
 * from tm_gmtoff.
 */
#include "service/base/text/rfc3339.h"

#include <cstdio>

namespace svc::text {

std::string FormatRFC3339(const std::tm& local, int millis) {
  char buffer[80];
  int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d",
                        static_cast<long long>(local.tm_year) + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buffer, static_cast<std::size_t>(n));
  // With 1 to 999 there is a non-zero digit to stop the trimming before the dot: 120 becomes
  // ".120", then ".12".
  if (millis > 0 && millis < 1000) {
    n = std::snprintf(buffer, sizeof buffer, ".%03d", millis);
    std::string_view digits(buffer, static_cast<std::size_t>(n));
    while (digits.back() == '0') digits.remove_suffix(1);
    out += digits;
  }
  if (local.tm_gmtoff == 0) {
    out += 'Z';
    return out;
  }
  const long minutes = local.tm_gmtoff / 60;
  // The sign is written separately, so the divisions work on a positive number: -210 minutes gives
  // '-', 3 and 30.
  const long magnitude = minutes < 0 ? -minutes : minutes;
  n = std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', magnitude / 60,
                    magnitude % 60);
  out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace svc::text
