// Environment overrides and the weakly typed decoding of a parsed tree into Config. Pure apart
// from the environment seam; decoding collects every field error and reports them together,
// each naming the field by its key path ("http.port").
//
// Conversions (file value -> field):
//  - text field: text as is; numbers in decimal; flags as "1" / "0".
//  - flag field: flags; numbers (non-zero is on); text 1 t T TRUE true True 0 f F FALSE false
//    False, empty text is off.
//  - integer fields: numbers (a fraction is cut toward zero); flags as 1 / 0; text as an integer
//    literal with optional 0x / 0o / 0b / leading-0 prefix, empty text is 0. A value outside the
//    field type's range is an error (70000 for an unsigned 16-bit field).
//  - RefreshInterval: duration text (30s, 1m30s, -1.5h); a number counts nanoseconds.
//  - list fields: a list (each element converted to text); text split at every "," (empty text
//    gives an empty list); any other single value gives a one-element list. Null leaves it absent.
//  - record fields: a table; null leaves the record zeroed.
// Keys match the field names in lower case; other keys are ignored; null leaves a field at zero.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/app/config/config.h"
#include "internal/app/config/tree.h"
#include "service/errors/error.h"

namespace app::config {

// Looks up an environment variable: nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
[[nodiscard]] std::optional<std::string> SystemEnv(const std::string& name);

// For every non-table value in the tree, the variable named by its key path joined with "." in
// upper case (HTTP.PORT, REFRESHINTERVAL) replaces the value, as text, when it is set and not
// empty. Keys absent from the tree are never looked up.
void ApplyEnv(Table& tree, const EnvLookup& env);

// Decodes the tree into `out` (which should start zeroed). On failure the error text is
// "N error(s) decoding:\n\n* <error>\n* <error>" with the errors sorted, e.g.
// "* cannot parse 'http.port' as int: strconv.ParseInt: parsing \"abc\": invalid syntax";
// `out` then holds whatever did convert.
[[nodiscard]] svc::errors::Error Decode(const Table& tree, Config& out);

}  // namespace app::config
