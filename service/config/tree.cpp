/*
 * Names the kinds of tree values and stores values at dotted paths. SetDotted walks from the root
 * one part at a time, making tables as needed, and assigns the leaf last.
 */
#include "service/config/tree.h"

#include <algorithm>
#include <utility>

#include "service/base/text/ascii.h"

namespace svc::config {

std::string_view KindName(const Value& v) {
  // The case numbers follow the order of the alternatives in Value::data and must change with it.
  switch (v.data.index()) {
    case 0:
      return "nil";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "uint64";
    case 4:
      return "float64";
    case 5:
      return "string";
    case 6:
      return "[]interface {}";
    default:
      return "map[string]interface {}";
  }
}

SetResult SetDotted(Table& root, std::string_view dotted_path, Value value) {
  // Checked before anything is created: 98 dots, or 99 parts, is the longest path accepted.
  if (std::count(dotted_path.begin(), dotted_path.end(), '.') >= kMaxDepth - 1) {
    return SetResult::kTooDeep;
  }
  Table* table = &root;
  std::string_view rest = dotted_path;
  for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos;
       rest.remove_prefix(dot + 1)) {
    Value& slot = (*table)[text::ToLowerAscii(rest.substr(0, dot))];
    // A null counts as unset, so it becomes a table here; other non-table values conflict.
    if (slot.IsNull()) slot.data = Table{};
    table = slot.AsTable();
    if (table == nullptr) return SetResult::kConflict;
  }
  Value& leaf = (*table)[text::ToLowerAscii(rest)];
  if (leaf.AsTable() != nullptr) return SetResult::kConflict;
  leaf = std::move(value);
  return SetResult::kOk;
}

}  // namespace svc::config
