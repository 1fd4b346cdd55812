// UTF-8: decoding, encoding and validation, all by one rule. Well-formed means no stray
// continuation bytes, no overlong forms, no surrogates and no code points past U+10FFFF; NUL is a
// character like any other. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace svc::text {

inline constexpr char32_t kRuneError = 0xFFFD;  // what an invalid sequence decodes to
inline constexpr char32_t kMaxRune = 0x10FFFF;

// The length of the well-formed sequence that starts at s[i] (1 for ASCII), or 0 when the byte
// there starts none (or i is past the end).
[[nodiscard]] inline std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  if (i >= s.size()) return 0;
  const unsigned b0 = byte(i);
  if (b0 < 0x80) return 1;
  unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
  std::size_t length = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// The code point at s[i] and its size in bytes; an invalid or truncated sequence is kRuneError
// of size 1.
[[nodiscard]] std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

// The number of code points of s (each invalid byte counts as one).
[[nodiscard]] std::size_t RuneCount(std::string_view s);

// True for a code point that UTF-8 can encode (not a surrogate, not above U+10FFFF).
[[nodiscard]] constexpr bool ValidRune(char32_t r) {
  return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

// Appends r in UTF-8 (kRuneError for a code point that is not ValidRune).
void AppendRune(std::string& out, char32_t r);

// True when s is well-formed UTF-8 throughout.
[[nodiscard]] bool IsValidUtf8(std::string_view s);

// s with each byte that starts no well-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string ToValidUtf8(std::string_view s);

}  // namespace svc::text
