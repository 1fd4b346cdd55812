/*
 * Decodes UTF-8 one code point at a time and writes texts as quoted literals with backslash
 * escapes. The counting, quoting and backquote loops step by the size DecodeRune returns, which is
 * at least 1, so they come to an end. Quoting hands well-formed characters to AppendEscapedRune
 * but writes an invalid byte as hex itself, while the byte's value is still at hand. No state is
 * kept between calls; output is appended to the caller's string.
 */
#include "service/base/format/runes.h"

#include "service/base/format/format.h"
#include "service/base/text/ascii.h"

namespace svc::format::format_internal {
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  // Narrowing the second byte's range is what refuses overlong forms (after E0 and F0), surrogates
  // (after ED) and values past U+10FFFF (after F4). E0 80 80 fails here because 80 is below A0.
  unsigned low = 0x80, high = 0xBF;
  std::size_t length;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut off by the end of s counts as one bad byte, so decoding resumes at the very
  // next byte.
  if (i + length > s.size() || byte(i + 1) < low || byte(i + 1) > high) return {kRuneError, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return {kRuneError, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, length};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++count;
  return count;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so an invalid r takes the three-byte branch as EF BF BD.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  // Highest digit first: 0x1b with two digits gives shifts 4 and 0, so "1b". Bits above the
  // requested digits are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += text::kLowerHexDigits[(v >> shift) & 0xF];
}

}  // namespace

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Tested before the printable check, so that neither character can go out without its backslash.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (!ValidRune(r) || r < 0x10000) {
    out += "\\u";
    AppendHex(out, ValidRune(r) ? r : kRuneError, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, size] = DecodeRune(s, i);
    // The size tells a bad byte from a genuine U+FFFD, which decodes to the same value but takes
    // three bytes.
    if (size == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, quote, ascii_only);
    }
    i += size;
  }
  out += quote;
}

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, size] = DecodeRune(s, i);
    i += size;
    if (size > 1) {
      // U+FEFF, the byte order mark, is the one multi-byte character refused; a properly encoded
      // U+FFFD passes.
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

}  // namespace svc::format::format_internal

namespace svc::format {

std::string Quote(std::string_view s) {
  std::string out;
  format_internal::AppendQuoted(out, s, '"', false);
  return out;
}

}  // namespace svc::format
