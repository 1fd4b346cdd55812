// Local broken-down time of a whole second, as localtime_r gives it, without taking the C
// library's time zone lock on every call: each thread keeps the conversion of the last second it
// asked for. Safe on any thread. The cache is keyed on the second and on the TZ variable, so a
// zone set with setenv("TZ") and tzset() applies at once.
#pragma once

#include <ctime>

namespace svc::logger {

// localtime_r(seconds); all fields zero when the conversion fails.
[[nodiscard]] std::tm LocalTime(std::time_t seconds);

}  // namespace svc::logger
