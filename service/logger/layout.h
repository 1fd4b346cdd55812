// The two line layouts of the logger (text and JSON) and the pieces they share: level names, the
// time stamp, the renaming of reserved field names. Pure functions of their input, safe on any
// thread. A layout that cannot be produced reports an error instead of a line.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/errors/error.h"
#include "service/logger/line_buffer.h"
#include "service/logger/logger.h"

namespace svc::logger {

// One entry at the moment of writing.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = kInfo;
  std::string_view message;
  const Fields* fields = nullptr;        // may be null: no fields
  std::span<const FieldRef> extra = {};  // fields besides those, winning on a shared name
  // Set when `extra` alone holds the fields (`fields` null) in ascending name order, one per
  // name and none named "level", "msg" or "time": the layouts then take them as they are.
  bool in_order = false;
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" for other numbers.
[[nodiscard]] std::string_view LevelName(Level level);

// RFC 3339 in local time with whole seconds: 2024-03-05T14:07:09+08:00, or ...Z at offset zero.
[[nodiscard]] std::string FormatTime(std::chrono::system_clock::time_point time);
// The same text, made once per second on each thread (and again when TZ changes); the view is
// valid until the thread's next call.
[[nodiscard]] std::string_view TimeStamp(std::chrono::system_clock::time_point time);

// A field under the name it is written with; both refer to the record's fields (or to static
// text), so they live as long as those.
using OutputField = FieldRef;

// The view of a stored field value.
[[nodiscard]] FieldView ViewOf(const FieldValue& value);

// The record's fields under the names they are written with, one per name, in ascending name
// order: "time", "msg" and "level" become "fields.time", "fields.msg" and "fields.level" so they
// cannot hide the fixed items (and win over a field literally named so). The list is made in
// `scratch` (cleared first), or is the record's own extra fields when they are in order; it
// lives as long as both.
[[nodiscard]] std::span<const OutputField> OutputFields(const Record& record,
                                                        std::vector<OutputField>& scratch);

// Text layout: time="..." level=... msg=... name=value..., ended by a line feed.
[[nodiscard]] std::string FormatText(const Record& record);
// The same line laid out in `line` (cleared first), as the logger writes it.
void FormatText(const Record& record, std::string& line);

// A value as the text layout writes it: bare when every character is one of [A-Za-z0-9-./@^_+]
// (the empty text included), otherwise quoted with backslash escapes.
void AppendTextValue(std::string& out, std::string_view value);

// A field value in its default printed form (numbers in decimal, errors as their text, value
// lists as map[Name:[a b] Other:[c]]), before quoting.
[[nodiscard]] std::string PrintValue(const FieldValue& value);
[[nodiscard]] std::string PrintView(const FieldView& value);

// JSON layout: one object per line with the fields, "level", "msg" and "time", names sorted.
// Returns an error (and leaves `line` unspecified) when the object cannot be produced.
[[nodiscard]] errors::Error FormatJSON(const Record& record, std::string& line);
// The same line laid out in `line` (cleared first), as the logger writes it.
[[nodiscard]] errors::Error FormatJSON(const Record& record, LineBuffer& line);

}  // namespace svc::logger
