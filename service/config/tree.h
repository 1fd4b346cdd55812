// The generic tree every configuration format is parsed into before decoding: null, flag, whole
// number (signed, or unsigned beyond the signed range), fraction, text, list and table. Table keys
// are lower-cased by the parsers. Plain values; no sharing, no cycles, bounded depth (kMaxDepth).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace svc::config {

struct Value;
using List = std::vector<Value>;
using Table = std::map<std::string, Value>;

struct Value {
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, List, Table>
      data;

  [[nodiscard]] bool IsNull() const { return std::holds_alternative<std::monostate>(data); }
  [[nodiscard]] const Table* AsTable() const { return std::get_if<Table>(&data); }
  [[nodiscard]] Table* AsTable() { return std::get_if<Table>(&data); }
};

// Deepest nesting of lists and tables a parser accepts (the top-level table is depth 1).
inline constexpr int kMaxDepth = 100;

// The kind of a value as the decoder's messages name it ("string", "int", "[]interface {}", ...).
[[nodiscard]] std::string_view KindName(const Value& v);

enum class SetResult { kOk, kConflict, kTooDeep };

// Sets the value at a dotted path ("http.port") below `root`, creating tables on the way; the
// path's parts are lower-cased. A later value for the same path replaces the earlier one.
// kConflict: a part already holds a non-table value, or the leaf already holds a table.
// kTooDeep: the path has more than kMaxDepth - 1 parts. On failure the caller drops the tree.
[[nodiscard]] SetResult SetDotted(Table& root, std::string_view dotted_path, Value value);

}  // namespace svc::config
