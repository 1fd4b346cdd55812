// RFC 3339 dates of the Extended JSON codec: read in any offset, written in local time.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "service/document/extjson_detail.h"

namespace svc::document::extjson_detail {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly n digits at text[*pos]; -1 when they are not all digits.
int Digits(std::string_view text, std::size_t* pos, std::size_t n) {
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
  if (day < 1 || day > DaysInMonth(year, month) || !Expect(text, &pos, 'T', 't')) {
    return std::nullopt;
  }
  const int hour = Digits(text, &pos, 2);
  if (hour < 0 || hour > 23 || !Expect(text, &pos, ':')) return std::nullopt;
  const int minute = Digits(text, &pos, 2);
  if (minute < 0 || minute > 59 || !Expect(text, &pos, ':')) return std::nullopt;
  const int second = Digits(text, &pos, 2);
  if (second < 0 || second > 59) return std::nullopt;
  int millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      if (pos - first < 3) millis = millis * 10 + (text[pos] - '0');
    }
    if (pos == first) return std::nullopt;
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
  const std::int64_t seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

std::optional<std::string> FormatRFC3339Local(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t fraction = millis % 1000;
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return std::nullopt;
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 0 || year > 9999) return std::nullopt;

  char buffer[64];
  int n = std::snprintf(buffer, sizeof(buffer), "%04lld-%02d-%02dT%02d:%02d:%02d", year,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buffer, static_cast<std::size_t>(n));
  if (fraction != 0) {
    n = std::snprintf(buffer, sizeof(buffer), ".%03d", static_cast<int>(fraction));
    std::string digits(buffer, static_cast<std::size_t>(n));
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  // The offset in whole minutes (seconds of historical offsets dropped); "Z" when zero.
  const long offset = local.tm_gmtoff / 60;
  if (local.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    const long magnitude = offset < 0 ? -offset : offset;
    n = std::snprintf(buffer, sizeof(buffer), "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                      magnitude / 60, magnitude % 60);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace svc::document::extjson_detail
