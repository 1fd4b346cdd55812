#include "service/logger/layout.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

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
  std::tm local{};
  localtime_r(&seconds, &local);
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

std::map<std::string, const FieldValue*> OutputFields(const Fields* fields) {
  std::map<std::string, const FieldValue*> out;
  if (fields == nullptr) return out;
  for (const auto& [name, value] : *fields) {
    if (name == "time" || name == "msg" || name == "level") {
      out["fields." + name] = &value;
    } else {
      out.emplace(name, &value);  // a renamed reserved field wins over a literal "fields.x"
    }
  }
  return out;
}

}  // namespace svc::logger
