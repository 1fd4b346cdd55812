// Filling an API document's template: every place "<left> .Name <right>" (blanks around the name
// allowed) is replaced by the value given for Name. Values are inserted as they are; the caller
// escapes them for where they go.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "service/base/errors/result.h"

namespace svc::apidoc {

using TemplateValues = std::map<std::string, std::string, std::less<>>;

// The filled text. An error, naming the place, for an unknown name or a place left open.
[[nodiscard]] errors::Result<std::string> FillTemplate(std::string_view text,
                                                       std::string_view left_delim,
                                                       std::string_view right_delim,
                                                       const TemplateValues& values);

// `text` as the content of a JSON string: quotes and backslashes escaped, newlines as \n, tabs
// as \t, other control characters as \u00XX. Other bytes are kept as they are.
[[nodiscard]] std::string EscapeJSONText(std::string_view text);

}  // namespace svc::apidoc
