// ASCII-only text helpers: letter case (bytes outside A-Z / a-z are left alone, so UTF-8 passes
// unchanged), hexadecimal digits and trimming. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace svc::text {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit (either case); -1 for any other character.
[[nodiscard]] constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for ASCII white space (what C's isspace accepts: space, \t, \n, \v, \f and \r).
[[nodiscard]] constexpr bool IsSpaceAscii(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

[[nodiscard]] constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char ToUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] std::string ToLowerAscii(std::string_view s);
[[nodiscard]] std::string ToUpperAscii(std::string_view s);

// Decodes %XX escapes (either case of hex digit) into *out; "+" becomes a space when
// plus_is_space (the URL form rules), else stays. False on a broken escape, leaving *out
// unspecified.
[[nodiscard]] bool PercentDecode(std::string_view in, bool plus_is_space, std::string* out);

// True when a and b differ at most in the case of ASCII letters.
[[nodiscard]] bool EqualFoldAscii(std::string_view a, std::string_view b);

// s without its leading and trailing blanks (spaces and horizontal tabs: HTTP's optional white
// space).
[[nodiscard]] std::string_view TrimBlanks(std::string_view s);

// s without its leading and/or trailing ASCII white space (what C's isspace accepts: space, \t,
// \n, \v, \f and \r).
[[nodiscard]] std::string_view TrimSpace(std::string_view s);
[[nodiscard]] std::string_view TrimLeftSpace(std::string_view s);
[[nodiscard]] std::string_view TrimRightSpace(std::string_view s);

}  // namespace svc::text
