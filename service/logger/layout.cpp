#include "service/logger/layout.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <type_traits>
#include <utility>

#include "service/base/text/rfc3339.h"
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

namespace {

std::time_t WholeSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point time) {
  return text::FormatRFC3339(LocalTime(WholeSeconds(time)));
}

std::string_view TimeStamp(std::chrono::system_clock::time_point time) {
  // The text depends only on the second and the zone's offset at that second; LocalTime keeps
  // its own conversion per second and zone.
  struct Cached {
    bool valid = false;
    std::time_t second = 0;
    long offset = 0;
    std::string text;
  };
  thread_local Cached cached;
  const std::time_t second = WholeSeconds(time);
  const std::tm local = LocalTime(second);
  if (!cached.valid || cached.second != second || cached.offset != local.tm_gmtoff) {
    cached.valid = true;
    cached.second = second;
    cached.offset = local.tm_gmtoff;
    cached.text = text::FormatRFC3339(local);
  }
  return cached.text;
}

FieldView ViewOf(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> FieldView {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::string_view(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return v;
        } else {
          return &v;  // ValueLists or errors::Error, by address
        }
      },
      value);
}

std::span<const OutputField> OutputFields(const Record& record, std::vector<OutputField>& out) {
  if (record.in_order) return record.extra;
  out.clear();
  if (record.fields != nullptr) {
    for (const auto& [name, value] : *record.fields) out.push_back({name, ViewOf(value)});
  }
  if (!record.extra.empty()) {
    out.insert(out.end(), record.extra.begin(), record.extra.end());
    // Insertion sort: stable, so that of fields with one name the one given last ends the run
    // (keep only it), and without the buffer std::stable_sort allocates; the lists are short.
    for (std::size_t i = 1; i < out.size(); ++i) {
      for (std::size_t j = i; j > 0 && NameLess(out[j].name, out[j - 1].name); --j) {
        std::swap(out[j], out[j - 1]);
      }
    }
    auto kept = out.begin();
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (std::next(it) != out.end() && std::next(it)->name == it->name) continue;
      *kept++ = *it;
    }
    out.erase(kept, out.end());
  }
  // The reserved names in the order "level", "msg", "time", and what they are renamed to.
  static constexpr std::string_view kReserved[] = {"level", "msg", "time"};
  static constexpr std::string_view kRenamed[] = {"fields.level", "fields.msg", "fields.time"};
  const auto by_name = [](const OutputField& f, std::string_view n) { return NameLess(f.name, n); };
  for (std::size_t i = 0; i < 3; ++i) {
    auto found = std::lower_bound(out.begin(), out.end(), kReserved[i], by_name);
    if (found == out.end() || found->name != kReserved[i]) continue;
    const FieldView value = found->value;
    out.erase(found);
    auto at = std::lower_bound(out.begin(), out.end(), kRenamed[i], by_name);
    if (at != out.end() && at->name == kRenamed[i]) {
      at->value = value;  // a renamed reserved field wins over a literal "fields.x"
    } else {
      out.insert(at, OutputField{kRenamed[i], value});
    }
  }
  return out;
}

}  // namespace svc::logger
