#include "service/web/httpserver/wire_format.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>

#include "service/base/text/decimal.h"

namespace svc::httpserver {
namespace {

void AppendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, end);
}

}  // namespace

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") {
    out.append("status code ");
    AppendNumber(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n");
}

std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached_second = now;
  }
  return text;
}

std::optional<std::uint64_t> ParseContentLength(std::string_view text) {
  return text::ParseDecimal<std::uint64_t>(text);
}

void AppendContentLength(std::string& out, std::uint64_t length) {
  char digits[24];
  out.append("Content-Length: ");
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), length).ptr);
  out.append("\r\n");
}

void AppendChunkSize(std::string& out, std::size_t size) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), size, 16);
  out.append(digits, end);
  out.append("\r\n");
}

}  // namespace svc::httpserver
