// The weakly typed decoding of a parsed tree (tree.h) into records, field by field, and the
// environment overrides of the tree. Pure apart from the environment seam; decoding collects
// every field error (each naming its field by its key path, "http.port") so that they are
// reported together.
//
// Conversions (file value -> field):
//  - text field: text as is; numbers in decimal; flags as "1" / "0".
//  - flag field: flags; numbers (non-zero is on); text 1 t T TRUE true True 0 f F FALSE false
//    False, empty text is off.
//  - integer fields: numbers (a fraction is cut toward zero); flags as 1 / 0; text as an integer
//    literal with optional 0x / 0o / 0b / leading-0 prefix, empty text is 0. A value outside the
//    field type's range is an error (70000 for an unsigned 16-bit field).
//  - duration fields: duration text (30s, 1m30s, -1.5h); a number counts nanoseconds.
//  - list fields: a list (each element converted to text); text split at every "," (empty text
//    gives an empty list); any other single value gives a one-element list. Null leaves it absent.
//  - record fields: a table; null leaves the record as it was.
// Keys match the field names in lower case; other keys are ignored; null leaves a field as it was.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/base/errors/error.h"
#include "service/base/text/ascii.h"
#include "service/config/config.h"
#include "service/config/tree.h"

namespace svc::config {

// Looks up an environment variable: nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
[[nodiscard]] std::optional<std::string> SystemEnv(const std::string& name);

// For every non-table value in the tree, the variable named by its key path joined with "." in
// upper case (HTTP.PORT, REFRESHINTERVAL) replaces the value, as text, when it is set and not
// empty. Keys absent from the tree are never looked up.
void ApplyEnv(Table& tree, const EnvLookup& env);

// The field errors of one decoding.
using FieldErrors = std::vector<std::string>;

// Null for no errors; else "N error(s) decoding:\n\n* <error>\n* <error>" with the errors sorted,
// e.g. "* cannot parse 'http.port' as int: strconv.ParseInt: parsing \"abc\": invalid syntax".
[[nodiscard]] errors::Error DecodeError(FieldErrors errors);

// Field-by-field decoding of one record: looks up each field's lower-case key in the table and
// converts its value into the field (see the top of this file); failures go to the errors.
class Record {
 public:
  // The record stored at `path` (null or absent: nothing to decode; not a table: an error).
  Record(const Value* v, std::string path, FieldErrors& errors);
  // The top level.
  Record(const Table& table, FieldErrors& errors) : table_(&table), errors_(errors) {}

  // The value of `key`, and its full path; nullptr when the key is absent.
  const Value* Find(std::string_view key, std::string& path) const;

  void Field(std::string_view key, std::string& out);
  void Field(std::string_view key, bool& out);
  void Field(std::string_view key, TextList& out);
  void Field(std::string_view key, std::chrono::nanoseconds& out);
  void Field(std::string_view key, int& out);
  void Field(std::string_view key, std::int64_t& out);
  void Field(std::string_view key, std::uint16_t& out);
  void Field(std::string_view key, std::uint32_t& out);
  void Field(std::string_view key, std::uint64_t& out);

  // The nested record stored under `key`, decoded by its field table (Decode below).
  template <class T>
  void Nested(std::string_view key, T& out) {
    std::string path;
    if (const Value* v = Find(key, path)) Decode(Record(v, path, errors_), out);
  }

  FieldErrors& errors() { return errors_; }

 private:
  const Table* table_ = nullptr;
  std::string path_;
  FieldErrors& errors_;
};

// Any record with a field table (fields.h): each field under its name in lower case, a nested
// record through its own table.
template <HasFields R>
void Decode(Record r, R& out) {
  ForEachField<R>([&](const auto& field) {
    const std::string key = text::ToLowerAscii(field.name);
    auto& value = out.*field.member;
    if constexpr (HasFields<std::remove_cvref_t<decltype(value)>>) {
      r.Nested(key, value);
    } else {
      r.Field(key, value);
    }
  });
}

}  // namespace svc::config
