// Typed records (values with fixed fields and stored keys, such as a node) meet stored documents
// through two functions that the record's own namespace provides, found by argument-dependent
// lookup:
//   errors::Error DecodeBson(const bson_t& doc, T& out);     // a failure fails the whole read
//   errors::Error EncodeBson(const T& record, bson_t* out);  // appends the record's fields
// The readers below implement the client's field rules; they never crash on any document and name
// the field and the stored type in their errors. Stateless and thread-safe.
#pragma once

#include <bson/bson.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/base/errors/error.h"

namespace svc::store {

template <class T>
concept DecodableRecord = std::default_initializable<T> && requires(const bson_t& doc, T& out) {
  { DecodeBson(doc, out) } -> std::same_as<errors::Error>;
};

template <class T>
concept EncodableRecord = requires(const T& record, bson_t* out) {
  { EncodeBson(record, out) } -> std::same_as<errors::Error>;
};

// Reads the field stored under key as text: a string as it is, an ObjectId as its 24 lower-case
// hexadecimal digits, a missing or null field as empty text. Any other type is an error naming
// the key and the type ("cannot read field \"name\": 32-bit integer is not text"); out is then
// unchanged.
[[nodiscard]] errors::Error ReadText(const bson_t& doc, std::string_view key, std::string& out);

// True when the field stored under key is a string (not an ObjectId, not missing).
[[nodiscard]] bool HoldsText(const bson_t& doc, std::string_view key);

// Reads the field stored under key as a signed 64-bit integer: a 32- or 64-bit integer, or a
// double without fraction within range; missing or null gives nullopt. Anything else is an
// error naming key and type; out is then unchanged.
[[nodiscard]] errors::Error ReadInt64(const bson_t& doc, std::string_view key,
                                      std::optional<std::int64_t>& out);

// Appends a text field; an error for a key holding a NUL byte or text that is not UTF-8.
[[nodiscard]] errors::Error AppendText(bson_t* doc, std::string_view key, std::string_view value);

// The name of a stored type as errors show it ("string", "32-bit integer", "embedded document"...).
[[nodiscard]] std::string_view BsonTypeName(bson_type_t type);

// The document a "$count" stage yields: {count: <n>}.
struct QueryCount {
  std::optional<std::int64_t> Count;  // stored key "count"
};

[[nodiscard]] errors::Error DecodeBson(const bson_t& doc, QueryCount& out);

}  // namespace svc::store
