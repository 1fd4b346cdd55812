// Pieces shared by the encoding (bson_convert.cpp) and decoding (bson_decode.cpp) halves of
// bson_convert.h; not for other callers.
#pragma once

#include <string>
#include <string_view>

#include "service/base/errors/error.h"

namespace svc::document::detail {

// An error of the conversion: "bson: " followed by text.
[[nodiscard]] errors::Error Fail(std::string text);

// Null when text is well-formed UTF-8 (text::IsValidUtf8), else "<what> is not valid UTF-8".
[[nodiscard]] errors::Error CheckUtf8(std::string_view text, const char* what);

}  // namespace svc::document::detail
