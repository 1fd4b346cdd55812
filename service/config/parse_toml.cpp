// TOML through toml++; dates and times become their TOML text.
#include <toml++/toml.h>

#include <exception>
#include <sstream>
#include <string>

#include "service/base/text/ascii.h"
#include "service/config/parse.h"

namespace svc::config {
namespace {

// Rebuilds a toml++ tree as Values by recursion. When Convert returns false, error holds the
// reason, each level above returns at once, and out has not been assigned.
class Converter {
 public:
  std::string error;

  bool Convert(const toml::node& node, int depth, Value& out) {
    if (const toml::table* table = node.as_table()) {
      // The document is converted at depth 1 and members one deeper, so a table or array met at
      // depth 100 is refused while a scalar there still passes.
      if (depth >= kMaxDepth) return TooDeep();
      Table converted;
      for (const auto& [key, member] : *table) {
        Value v;
        if (!Convert(member, depth + 1, v)) return false;
        // Names that differ only in case fold to one key, and the member visited last keeps it.
        converted.insert_or_assign(text::ToLowerAscii(key.str()), std::move(v));
      }
      out = Value{std::move(converted)};
      return true;
    }
    if (const toml::array* array = node.as_array()) {
      if (depth >= kMaxDepth) return TooDeep();
      List converted;
      for (const toml::node& item : *array) {
        Value v;
        if (!Convert(item, depth + 1, v)) return false;
        converted.push_back(std::move(v));
      }
      out = Value{std::move(converted)};
      return true;
    }
    if (const auto* s = node.as_string()) {
      out = Value{s->get()};
    } else if (const auto* i = node.as_integer()) {
      out = Value{std::int64_t{i->get()}};
    } else if (const auto* f = node.as_floating_point()) {
      out = Value{f->get()};
    } else if (const auto* b = node.as_boolean()) {
      out = Value{b->get()};
    } else {
      std::ostringstream text;  // date, time, date-time
      node.visit([&](const auto& n) { text << n; });
      out = Value{text.str()};
    }
    return true;
  }

 private:
  bool TooDeep() {
    error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
};

}  // namespace

errors::Result<Table> ParseTOML(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text, std::string_view{});
  } catch (const toml::parse_error& e) {
    // parse_error is itself a std::exception, so its handler must come first or the line and
    // column would be lost.
    const toml::source_position& at = e.source().begin;
    return errors::Plain(std::string(e.description()) + " (at line " + std::to_string(at.line) +
                         ", column " + std::to_string(at.column) + ")");
  } catch (const std::exception& e) {
    return errors::Plain(e.what());
  }
  Converter converter;
  Value root;
  if (!converter.Convert(document, 1, root)) {
    return errors::Plain(converter.error);
  }
  // The get cannot fail: the document is a table, and Convert turns a table into a Table.
  return std::move(std::get<Table>(root.data));
}

}  // namespace svc::config
