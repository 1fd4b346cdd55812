// The JSON layout: one object per line, member names in ascending byte order, strings escaped by
// the service's JSON rules (so < > & come out as \u003c \u003e \u0026). The line is laid out
// straight into the thread's line memory: a flat object of known shape needs no writer state,
// and each piece is written after one check for room.
#include <charconv>

#include "service/json/writer.h"
#include "service/logger/layout.h"

namespace svc::logger {
namespace {

// Room enough for any whole number.
constexpr std::size_t kNumberRoom = 24;

void AppendInt(LineBuffer& line, std::int64_t number) {
  char* at = line.Room(kNumberRoom);
  line.SetEnd(std::to_chars(at, at + kNumberRoom, number).ptr);
}

// `"name":[` with a comma before it when it is not the first.
void AppendListName(LineBuffer& line, std::string_view name, bool first) {
  char* at = line.Room(json::MaxQuotedSize(name.size()) + 3);
  if (!first) *at++ = ',';
  at = json::WriteQuoted(at, name);
  *at++ = ':';
  *at++ = '[';
  line.SetEnd(at);
}

// A value as JSON text, with a comma before it when it is not the first of its list.
void AppendListItem(LineBuffer& line, std::string_view value, bool first) {
  char* at = line.Room(json::MaxQuotedSize(value.size()) + 1);
  if (!first) *at++ = ',';
  line.SetEnd(json::WriteQuoted(at, value));
}

// A field value as JSON: text, number, the error's text (null for none), or an object of string
// arrays. ValueLists is already in ascending byte order, so it is written straight from the map;
// NameValues are in that order too, each run of one name making one array.
void AppendValue(LineBuffer& line, const FieldView& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    line.AppendQuoted(*text);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    AppendInt(line, *number);
  } else if (const auto* error = std::get_if<const errors::Error*>(&value)) {
    if (**error == nullptr) {
      line.Append("null");
    } else {
      line.AppendQuoted((**error)->Error());
    }
  } else if (const auto* pairs = std::get_if<NameValues>(&value)) {
    line.Append('{');
    for (std::size_t i = 0; i < pairs->size(); ++i) {
      const bool first_of_name = i == 0 || (*pairs)[i].name != (*pairs)[i - 1].name;
      if (first_of_name) {
        if (i > 0) line.Append(']');
        AppendListName(line, (*pairs)[i].name, i == 0);
      }
      AppendListItem(line, (*pairs)[i].value, first_of_name);
    }
    line.Append(pairs->empty() ? "}" : "]}");
  } else {
    line.Append('{');
    bool first_name = true;
    for (const auto& [name, list] : *std::get<const ValueLists*>(value)) {
      AppendListName(line, name, first_name);
      first_name = false;
      bool first_item = true;
      for (const std::string& item : list) {
        AppendListItem(line, item, first_item);
        first_item = false;
      }
      line.Append(']');
    }
    line.Append('}');
  }
}

// `"name":` with a comma before it when it is not the first member.
void AppendMemberName(LineBuffer& line, std::string_view name, bool first) {
  char* at = line.Room(json::MaxQuotedSize(name.size()) + 2);
  if (!first) *at++ = ',';
  at = json::WriteQuoted(at, name);
  *at++ = ':';
  line.SetEnd(at);
}

}  // namespace

errors::Error FormatJSON(const Record& record, LineBuffer& line) {
  thread_local std::vector<OutputField> scratch;
  const std::span<const OutputField> members = OutputFields(record, scratch);
  const std::string_view time = TimeStamp(record.time);
  // The fixed items in name order. No field carries one of these names (they are renamed).
  struct Fixed {
    std::string_view name;
    std::string_view value;
  };
  const Fixed fixed[] = {
      {"level", LevelName(record.level)}, {"msg", record.message}, {"time", time}};

  line.Clear();
  line.Append('{');
  bool first = true;
  std::size_t next_fixed = 0;
  const auto write_fixed_before = [&](const std::string_view* before) {
    for (; next_fixed < std::size(fixed); ++next_fixed) {
      if (before != nullptr && !NameLess(fixed[next_fixed].name, *before)) return;
      AppendMemberName(line, fixed[next_fixed].name, first);
      first = false;
      line.AppendQuoted(fixed[next_fixed].value);
    }
  };
  for (const OutputField& member : members) {
    write_fixed_before(&member.name);
    AppendMemberName(line, member.name, first);
    first = false;
    AppendValue(line, member.value);
  }
  write_fixed_before(nullptr);
  line.Append("}\n");
  return nullptr;
}

errors::Error FormatJSON(const Record& record, std::string& line) {
  thread_local LineBuffer laid_out;
  if (errors::Error err = FormatJSON(record, laid_out)) return err;
  line.assign(laid_out.view());
  return nullptr;
}

}  // namespace svc::logger
