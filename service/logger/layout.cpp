#include "service/logger/layout.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "service/logger/local_time.h"

namespace svc::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case kPanic:
      return "panic";
    case kFatal:
      return "fatal";
    case kError:
      return "error";
    case kWarning:
      return "warning";
    case kInfo:
      return "info";
    case kDebug:
      return "debug";
    case kTrace:
      return "trace";
  }
  return "unknown";
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  const std::tm local = LocalTime(seconds);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(text, length);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long minutes = std::labs(offset) / 60;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += text;
  }
  return out;
}

std::vector<OutputField> OutputFields(const Fields* fields) {
  std::vector<OutputField> out;
  if (fields == nullptr) return out;
  out.reserve(fields->size());
  // The reserved names in the order "level", "msg", "time", and what they are renamed to.
  static constexpr std::string_view kReserved[] = {"level", "msg", "time"};
  static constexpr std::string_view kRenamed[] = {"fields.level", "fields.msg", "fields.time"};
  const FieldValue* reserved[3] = {nullptr, nullptr, nullptr};
  for (const auto& [name, value] : *fields) {
    const auto* found = std::find(std::begin(kReserved), std::end(kReserved), name);
    if (found != std::end(kReserved)) {
      reserved[found - std::begin(kReserved)] = &value;
    } else {
      out.push_back(OutputField{name, &value});  // the map keeps these in order
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (reserved[i] == nullptr) continue;
    const std::string_view name = kRenamed[i];
    auto at = std::lower_bound(out.begin(), out.end(), name,
                               [](const OutputField& f, std::string_view n) { return f.name < n; });
    if (at != out.end() && at->name == name) {
      at->value = reserved[i];  // a renamed reserved field wins over a literal "fields.x"
    } else {
      out.insert(at, OutputField{name, reserved[i]});
    }
  }
  return out;
}

}  // namespace svc::logger
