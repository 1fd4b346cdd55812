// The JSON layout: one object per line, member names in ascending byte order, strings escaped by
// the service's JSON rules (so < > & come out as \u003c \u003e \u0026). The line is laid out
// straight into the buffer: a flat object of known shape needs no writer state.
#include <charconv>

#include "service/json/writer.h"
#include "service/logger/layout.h"

namespace svc::logger {
namespace {

void AppendInt(std::string& line, std::int64_t number) {
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// A field value as JSON: text, number, the error's text (null for none), or an object of string
// arrays. ValueLists is already in ascending byte order, so it is written straight from the map.
void AppendValue(std::string& line, const FieldView& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    json::AppendQuoted(line, *text);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    AppendInt(line, *number);
  } else if (const auto* error = std::get_if<const errors::Error*>(&value)) {
    if (**error == nullptr) {
      line += "null";
    } else {
      json::AppendQuoted(line, (**error)->Error());
    }
  } else {
    line += '{';
    bool first_name = true;
    for (const auto& [name, list] : *std::get<const ValueLists*>(value)) {
      if (!first_name) line += ',';
      first_name = false;
      json::AppendQuoted(line, name);
      line += ":[";
      bool first_item = true;
      for (const std::string& item : list) {
        if (!first_item) line += ',';
        first_item = false;
        json::AppendQuoted(line, item);
      }
      line += ']';
    }
    line += '}';
  }
}

}  // namespace

errors::Error FormatJSON(const Record& record, std::string& line) {
  thread_local std::vector<OutputField> members;
  OutputFields(record, members);
  const std::string_view time = TimeStamp(record.time);
  // The fixed items in name order. No field carries one of these names (they are renamed).
  struct Fixed {
    std::string_view name;
    std::string_view value;
  };
  const Fixed fixed[] = {
      {"level", LevelName(record.level)}, {"msg", record.message}, {"time", time}};

  line.assign(1, '{');
  bool first = true;
  const auto name = [&](std::string_view text) {
    if (!first) line += ',';
    first = false;
    json::AppendQuoted(line, text);
    line += ':';
  };
  std::size_t next_fixed = 0;
  const auto write_fixed_before = [&](const std::string_view* before) {
    for (; next_fixed < std::size(fixed); ++next_fixed) {
      if (before != nullptr && !NameLess(fixed[next_fixed].name, *before)) return;
      name(fixed[next_fixed].name);
      json::AppendQuoted(line, fixed[next_fixed].value);
    }
  };
  for (const OutputField& member : members) {
    write_fixed_before(&member.name);
    name(member.name);
    AppendValue(line, member.value);
  }
  write_fixed_before(nullptr);
  line += "}\n";
  return nullptr;
}

}  // namespace svc::logger
