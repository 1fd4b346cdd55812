// Small pure text helpers for header names and values used by the chain's handlers.
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace svc::middleware {

// The canonical form of a header name: the first letter and every letter after "-" upper case,
// the rest lower case ("x-request-id" -> "X-Request-Id"). A name holding a character that is not
// allowed in a header name (a space, for one) is returned unchanged.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);
// Appends CanonicalHeaderKey(name) to out.
void AppendCanonicalHeaderKey(std::string& out, std::string_view name);
// True when CanonicalHeaderKey(name) is the name itself (most names as clients send them).
[[nodiscard]] bool IsCanonicalHeaderKey(std::string_view name);

// The media type of a Content-Type value, lower-cased and without parameters; empty when the
// value is missing or not of the form type/subtype.
[[nodiscard]] std::string ParseMediaType(std::string_view content_type);

}  // namespace svc::middleware
