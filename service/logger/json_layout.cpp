// The JSON layout: one object per line, member names in ascending byte order, strings escaped by
// the service's JSON writer (so < > & come out as \u003c \u003e \u0026).
#include "service/json/json.h"
#include "service/logger/layout.h"

namespace svc::logger {
namespace {

// A field value as JSON: text, number, the error's text (null for none), or an object of string
// arrays. ValueLists is already in ascending byte order, so it is written straight from the map.
void WriteValue(json::Writer& w, const FieldView& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    w.String(*text);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    json::Encode(w, *number);
  } else if (const auto* error = std::get_if<const errors::Error*>(&value)) {
    json::Encode(w, **error);
  } else {
    w.BeginObject();
    for (const auto& [name, list] : *std::get<const ValueLists*>(value)) {
      w.Key(name);
      w.BeginArray();
      for (const std::string& item : list) w.String(item);
      w.EndArray();
    }
    w.EndObject();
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

  line.clear();
  json::Writer w(line);
  std::size_t next_fixed = 0;
  const auto write_fixed_before = [&](const std::string_view* name) {
    for (; next_fixed < std::size(fixed); ++next_fixed) {
      if (name != nullptr && !NameLess(fixed[next_fixed].name, *name)) return;
      w.Key(fixed[next_fixed].name);
      w.String(fixed[next_fixed].value);
    }
  };
  w.BeginObject();
  for (const OutputField& member : members) {
    write_fixed_before(&member.name);
    w.Key(member.name);
    WriteValue(w, member.value);
  }
  write_fixed_before(nullptr);
  w.EndObject();
  if (errors::Error err = w.error()) return err;
  line += '\n';
  return nullptr;
}

}  // namespace svc::logger
