// Quote: a text in double quotes with escapes (see format.h).
#include "service/base/format/format.h"
#include "service/base/text/ascii.h"
#include "service/base/text/utf8.h"

namespace svc::format {
namespace {

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += text::kLowerHexDigits[(v >> shift) & 0xF];
  }
}

// True for an ASCII byte that stands for itself inside a quoted text: printable, not " or \.
bool IsPlainByte(unsigned char c) { return c >= ' ' && c < 0x7F && c != '"' && c != '\\'; }

// Appends r as it stands inside a quoted text.
void AppendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    text::AppendRune(out, r);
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
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of bytes that stand for themselves goes out in one append.
    std::size_t run = i;
    while (run < s.size() && IsPlainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto [r, size] = text::DecodeRune(s, i);
    if (size == 1 && r == text::kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r >= 0x80 && IsPrint(r)) {
      out.append(s.data() + i, size);  // well-formed: the bytes are the character's encoding
    } else {
      AppendEscapedRune(out, r);
    }
    i += size;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

}  // namespace svc::format
