// Pieces of the Extended JSON codec shared by its decoder, scanner and encoder (not for others):
// the wrapper objects and RFC 3339 dates. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/base/errors/error.h"
#include "service/document/value.h"

namespace svc::document::detail {

// One member of an object being decoded.
struct Member {
  std::string key;
  Value value;
  bool typed = false;  // the value came from a wrapper object such as {"$numberLong": ".."}
};

// True for the keys that make an object a wrapper when they come first ($oid, $date, ...).
[[nodiscard]] bool IsWrapperKey(std::string_view key);

// Turns a decoded object (members in the order written, nested values already decoded) into its
// value: the typed value when the first key is a wrapper key (an error when the object does not
// have that wrapper's shape), else an unordered document (a repeated key keeps its first place
// and its last value). A typed value is never a document.
[[nodiscard]] errors::Error MakeObject(std::vector<Member> members, Value* out);

// "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm|+hhmm|-hhmm)" as milliseconds since the Unix
// epoch (digits of the fraction past milliseconds are dropped); nullopt for anything else.
[[nodiscard]] std::optional<std::int64_t> ParseRFC3339(std::string_view text);

// The date as RFC 3339 text in the process's local time zone ("Z" for a zero offset), with the
// milliseconds (trailing zeros dropped) only when not zero. Nullopt when the year is outside
// 0..9999.
[[nodiscard]] std::optional<std::string> FormatRFC3339Local(std::int64_t millis);

}  // namespace svc::document::detail
