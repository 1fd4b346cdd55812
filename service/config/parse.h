// Parsers of the configuration formats into the generic tree (tree.h), chosen by the configured
// type. Pure functions of the text; any input gives either a tree or an error text (the parser's
// message, without the loader's "While parsing config: " prefix), never a crash: nesting is
// capped at kMaxDepth and YAML alias expansion at kMaxYamlValues values.
//
// Line formats (all values are text; the decoder converts them):
//  - dotenv ("env", "dotenv"): KEY=VALUE lines, optional "export " before the key, "#" comment
//    lines and " #" comments after unquoted values, values in "double" (escapes \n \r \t \" \\)
//    or 'single' quotes. No variable expansion. A dotted key nests: HTTP.PORT=1 sets http.port.
//  - properties ("properties", "props", "prop"): "key = value", "key: value" or "key value"
//    lines, "#" and "!" comment lines, a trailing "\" continues the line, escapes \t \n \r \f
//    \uXXXX. Dotted keys nest.
//  - INI ("ini"): "[section]" headers (dotted sections nest), "key = value" or "key: value" lines,
//    ";" and "#" comments (also after an unquoted value when preceded by a blank), quoted values
//    unwrapped. Keys before any section (or in [DEFAULT]) belong to the top level.
// A value and a table at the same dotted path is an error; a repeated key replaces the earlier.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/base/errors/result.h"
#include "service/config/tree.h"

namespace svc::config {

// YAML aliases may repeat a subtree many times; the expanded tree holds at most this many values.
inline constexpr std::size_t kMaxYamlValues = 100000;

// Parses `text` in the format named by `type` (one of the twelve supported type names; "hcl" and
// "tfvars" are refused). Keys come back lower-cased. The top level must be a table (an empty
// document, or JSON null, gives an empty table).
[[nodiscard]] errors::Result<Table> Parse(std::string_view type, std::string_view text);

[[nodiscard]] errors::Result<Table> ParseJSON(std::string_view text);
[[nodiscard]] errors::Result<Table> ParseYAML(std::string_view text);
[[nodiscard]] errors::Result<Table> ParseTOML(std::string_view text);
[[nodiscard]] errors::Result<Table> ParseDotenv(std::string_view text);
[[nodiscard]] errors::Result<Table> ParseProperties(std::string_view text);
[[nodiscard]] errors::Result<Table> ParseINI(std::string_view text);

}  // namespace svc::config
