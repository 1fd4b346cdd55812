#include "service/web/middleware/trace_id.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <utility>

#include "service/logger/local_time.h"

namespace svc::middleware {
namespace {

std::atomic<std::uint64_t> counter{0};

Clock& CurrentClock() {
  static Clock clock = [] { return std::chrono::system_clock::now(); };
  return clock;
}

}  // namespace

std::string FormatTraceTime(std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Whole seconds rounded down (also before 1970), so the fraction is always 0..999.
  const auto whole = std::chrono::floor<seconds>(now);
  const auto millis = duration_cast<milliseconds>(now - whole).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(whole);
  const std::tm local = logger::LocalTime(t);

  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d.%02d.%02d.%02d.%02d.%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(text, static_cast<std::size_t>(n));
  if (millis != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%03d", static_cast<int>(millis));
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

std::string NewTraceID() {
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string time = FormatTraceTime(CurrentClock()());
  return "trace-id-" + std::to_string(getpid()) + "-" + time + "-" + std::to_string(n);
}

Clock SetClock(Clock clock) { return std::exchange(CurrentClock(), std::move(clock)); }

}  // namespace svc::middleware
