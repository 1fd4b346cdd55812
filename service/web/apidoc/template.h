// Filling an API document's template: every place "<left> .Name <right>" (blanks around the name
// allowed) is replaced by the value given for Name. Values are inserted as they are; the caller
// encodes them for where they go.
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

}  // namespace svc::apidoc
