/*
 * Builds decoding, counting, validation and repair on SequenceLength, so they agree on what is
 * well-formed. Each loop moves on by at least one byte, also over invalid input.
 */
#include "service/base/text/utf8.h"

namespace svc::text {

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const std::size_t length = SequenceLength(s, i);
  // An index past the end also lands here, since SequenceLength returns 0 for it.
  if (length == 0) return {kRuneError, 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (length == 1) return {b0, 1};
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t r = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k)
    r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {r, length};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++count;
  return count;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 splits into 3 and 0x29, giving C3 A9.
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

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = SequenceLength(s, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = SequenceLength(s, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so what follows is examined afresh: E2 82 41 becomes two U+FFFD
      // and then "A".
      ++i;
      continue;
    }
    out.append(s, i, length);
    i += length;
  }
  return out;
}

}  // namespace svc::text
