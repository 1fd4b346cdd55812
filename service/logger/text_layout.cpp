// The text layout: name=value items separated by one space. Values that need it are quoted the
// way format::Quote does (see format.h): escapes for quotes, backslashes, unprintable
// characters and bytes that are not UTF-8; printable non-ASCII characters stay as they are.
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "service/logger/layout.h"

namespace svc::logger {
namespace {

bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool NeedsQuoting(std::string_view text) {
  for (char c : text) {
    if (!IsBareChar(c)) return true;
  }
  return false;
}

void AppendItem(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += ' ';
  out.append(name);
  out += '=';
  AppendTextValue(out, value);
}

// Appends the printed form of a field value (see PrintView).
void AppendPrinted(std::string& out, const FieldView& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out += v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          char digits[24];
          out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
        } else if constexpr (std::is_same_v<T, const errors::Error*>) {
          out += *v == nullptr ? "<nil>" : (*v)->Error();
        } else if constexpr (std::is_same_v<T, NameValues>) {
          // Each run of one name prints as one name:[values] item, as ValueLists does.
          out += "map[";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i == 0 || v[i].name != v[i - 1].name) {
              if (i > 0) out += "] ";
              out += v[i].name;
              out += ":[";
            } else {
              out += ' ';
            }
            out += v[i].value;
          }
          out += v.empty() ? "]" : "]]";
        } else {
          out += "map[";
          bool first_name = true;
          for (const auto& [name, list] : *v) {
            if (!first_name) out += ' ';
            first_name = false;
            out += name;
            out += ":[";
            for (std::size_t i = 0; i < list.size(); ++i) {
              if (i > 0) out += ' ';
              out += list[i];
            }
            out += ']';
          }
          out += ']';
        }
      },
      value);
}

// A field item, the value in its printed form: text and numbers without an intermediate copy
// (the digits and "-" of a number never need quoting).
void AppendFieldItem(std::string& out, std::string_view name, const FieldView& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    AppendItem(out, name, *text);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
    AppendItem(out, name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  } else {
    // Printed into memory the thread keeps (up to the line memory's bound).
    thread_local std::string printed;
    if (printed.capacity() > LineBuffer::kKeptBytes) {
      printed.clear();
      printed.shrink_to_fit();
    }
    printed.clear();
    AppendPrinted(printed, value);
    AppendItem(out, name, printed);
  }
}

}  // namespace

void AppendTextValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    format::AppendQuote(out, value);
  } else {
    out.append(value);
  }
}

std::string PrintValue(const FieldValue& value) { return PrintView(ViewOf(value)); }

std::string PrintView(const FieldView& value) {
  std::string out;
  AppendPrinted(out, value);
  return out;
}

std::string FormatText(const Record& record) {
  std::string line;
  line.reserve(256);
  FormatText(record, line);
  return line;
}

void FormatText(const Record& record, std::string& line) {
  line.clear();
  AppendItem(line, "time", TimeStamp(record.time));
  AppendItem(line, "level", LevelName(record.level));
  if (!record.message.empty()) AppendItem(line, "msg", record.message);
  thread_local std::vector<OutputField> scratch;
  for (const OutputField& field : OutputFields(record, scratch)) {
    AppendFieldItem(line, field.name, field.value);
  }
  line += '\n';
}

}  // namespace svc::logger
