#include "service/web/middleware/trace_id.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string_view>
#include <utility>

#include "service/logger/local_time.h"

namespace svc::middleware {
namespace {

std::atomic<std::uint64_t> counter{0};

Clock& CurrentClock() {
  static Clock clock = [] { return std::chrono::system_clock::now(); };
  return clock;
}

// Writes `value` as decimal digits, at least `width` of them, at `out`; returns the end.
char* PutDigits(char* out, std::uint64_t value, int width = 1) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// The time part of an id, written at `out` (under 40 bytes for any year); returns
// the end.
char* PutTraceTime(char* out, std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Whole seconds rounded down (also before 1970), so the fraction is always 0..999.
  const auto whole = std::chrono::floor<seconds>(now);
  auto millis = static_cast<int>(duration_cast<milliseconds>(now - whole).count());
  const std::tm local = logger::LocalTime(std::chrono::system_clock::to_time_t(whole));
  const int year = local.tm_year + 1900;
  if (year < 0) *out++ = '-';  // as printf's %04d: the sign counts in the width
  out =
      PutDigits(out, static_cast<std::uint64_t>(year < 0 ? -static_cast<std::int64_t>(year) : year),
                year < 0 ? 3 : 4);
  for (int part : {local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec}) {
    *out++ = '.';
    out = PutDigits(out, static_cast<std::uint64_t>(part), 2);
  }
  if (millis != 0) {
    *out++ = '.';
    int width = 3;
    while (millis % 10 == 0) {
      millis /= 10;
      --width;
    }
    out = PutDigits(out, static_cast<std::uint64_t>(millis), width);
  }
  return out;
}

// The process id, read once and again in a forked child.
std::atomic<pid_t> cached_pid{0};

pid_t ProcessID() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool hooked = [] {
      pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0, std::memory_order_relaxed); });
      return true;
    }();
    (void)hooked;
    pid = getpid();
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

std::string FormatTraceTime(std::chrono::system_clock::time_point now) {
  char text[64];
  return std::string(text, PutTraceTime(text, now));
}

std::string NewTraceID() {
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  static constexpr std::string_view kPrefix = "trace-id-";
  char text[128];
  char* out = std::copy(kPrefix.begin(), kPrefix.end(), text);
  out = PutDigits(out, static_cast<std::uint64_t>(ProcessID()));
  *out++ = '-';
  out = PutTraceTime(out, CurrentClock()());
  *out++ = '-';
  out = PutDigits(out, n);
  return std::string(text, out);
}

Clock SetClock(Clock clock) { return std::exchange(CurrentClock(), std::move(clock)); }

}  // namespace svc::middleware
