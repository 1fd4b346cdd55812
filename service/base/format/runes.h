// UTF-8 and quoting helpers of the formatter, in the platform's standard library's terms: code
// points decoded as Go decodes them (an invalid or truncated sequence is U+FFFD of size 1) and
// texts quoted as strconv.Quote quotes them. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace svc::format::format_internal {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// The code point at s[i] and its size in bytes.
[[nodiscard]] std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);
// The number of code points of s.
[[nodiscard]] std::size_t RuneCount(std::string_view s);
// True for a code point that UTF-8 can encode (not a surrogate, not above U+10FFFF).
[[nodiscard]] bool ValidRune(char32_t r);
// Appends r in UTF-8 (U+FFFD for an invalid code point).
void AppendRune(std::string& out, char32_t r);
// Appends r as it stands inside a literal quoted with `quote` (Go's appendEscapedRune); with
// ascii_only every code point above U+007F is escaped.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only);
// Appends s quoted with `quote`; each byte of invalid UTF-8 as \xHH.
void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only);
// Go's strconv.CanBackquote: s fits in a raw string literal unchanged.
[[nodiscard]] bool CanBackquote(std::string_view s);

}  // namespace svc::format::format_internal
