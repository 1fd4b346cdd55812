// RFC 3339 dates of the Extended JSON codec: read in any offset, written in local time.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "service/base/text/rfc3339.h"
#include "service/document/extjson_detail.h"

namespace svc::document::detail {
namespace {

// Reads exactly n digits at text[*pos]; -1 when they are not all digits.
int Digits(std::string_view text, std::size_t* pos, std::size_t n) {
  // On failure *pos is left where it was, so the caller still stands at the first unread byte.
  if (*pos + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  *pos += n;
  return value;
}

// Accepts a or, when given, b; '\0' for b means there is no alternative. A mismatch moves nothing,
// so a failed test for 'Z' leaves pos at the sign of a numeric offset.
bool Expect(std::string_view text, std::size_t* pos, char a, char b = '\0') {
  if (*pos >= text.size() || (text[*pos] != a && (b == '\0' || text[*pos] != b))) return false;
  ++*pos;
  return true;
}

}  // namespace

std::optional<std::int64_t> ParseRFC3339(std::string_view text) {
  std::size_t pos = 0;
  const int year = Digits(text, &pos, 4);
  if (year < 0 || !Expect(text, &pos, '-')) return std::nullopt;
  const int month = Digits(text, &pos, 2);
  if (month < 1 || month > 12 || !Expect(text, &pos, '-')) return std::nullopt;
  const int day = Digits(text, &pos, 2);
  // day may still be -1 here. The test below looks at day < 0 before date.ok(), which then refuses
  // a day 00 or 2023-02-29 but takes 2024-02-29.
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (day < 0 || !date.ok() || !Expect(text, &pos, 'T', 't')) return std::nullopt;
  const int hour = Digits(text, &pos, 2);
  if (hour < 0 || hour > 23 || !Expect(text, &pos, ':')) return std::nullopt;
  const int minute = Digits(text, &pos, 2);
  if (minute < 0 || minute > 59 || !Expect(text, &pos, ':')) return std::nullopt;
  const int second = Digits(text, &pos, 2);
  // A leap second (":60") is refused.
  if (second < 0 || second > 59) return std::nullopt;
  int millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      // Only the first three digits count, so ".12345" gives 123; the rest are still consumed and
      // must be digits.
      if (pos - first < 3) millis = millis * 10 + (text[pos] - '0');
    }
    if (pos == first) return std::nullopt;
    // Pads a short fraction to milliseconds: ".5" is read as 5 and becomes 500.
    for (std::size_t n = pos - first; n < 3; ++n) millis *= 10;
  }
  int offset_minutes = 0;
  if (Expect(text, &pos, 'Z', 'z')) {
    offset_minutes = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const int hours = Digits(text, &pos, 2);
    if (pos < text.size() && text[pos] == ':') ++pos;
    const int minutes = Digits(text, &pos, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
    offset_minutes = sign * (hours * 60 + minutes);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Local time minus its offset is UTC: 1970-01-02T00:00:00.5+01:00 is 86400 - 3600 = 82800
  // seconds, returned as 82800500. The day count is widened first, so the product is computed in
  // 64 bits.
  const std::int64_t seconds =
      std::int64_t{std::chrono::sys_days(date).time_since_epoch().count()} * 86400 + hour * 3600 +
      minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

std::optional<std::string> FormatRFC3339Local(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t fraction = millis % 1000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ms gives 0 seconds and
  // -1, corrected to second -1 and 999 ms.
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return std::nullopt;
  // Widened before 1900 is added, so an extreme tm_year cannot overflow. The range applies to the
  // local year, which near a year's end can differ from the UTC year.
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 0 || year > 9999) return std::nullopt;

  return text::FormatRFC3339(local, static_cast<int>(fraction));
}

}  // namespace svc::document::detail
