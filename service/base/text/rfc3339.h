// RFC 3339 text of a local broken-down time: "2006-01-02T15:04:05.123+08:00", "Z" for a zero
// offset. Pure, thread-safe.
#pragma once

#include <ctime>
#include <string>

namespace svc::text {

// `local` (from localtime_r, tm_gmtoff set) with `millis` (0 to 999) as a fraction whose trailing
// zeros are cut (none at all for 0); the year with four digits at least; the offset in whole
// minutes toward zero, its seconds dropped.
[[nodiscard]] std::string FormatRFC3339(const std::tm& local, int millis = 0);

}  // namespace svc::text
