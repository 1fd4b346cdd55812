// Standard base64 (RFC 4648 alphabet, with "=" padding), on OpenSSL. Pure functions,
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace svc::text {

// The base64 text of the bytes.
[[nodiscard]] std::string Base64Encode(std::string_view bytes);

// The bytes of a base64 text; nothing when it is not exactly that: a length that is not a
// multiple of 4, a character outside the alphabet, or "=" anywhere but in the last two places.
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace svc::text
