/*
 * Byte-wise case mapping, comparison, percent decoding and trimming. The case functions build new
 * strings from the one-character versions in the header. The trimming functions share two helpers
 * and return views into the caller's text, which must outlive them.
 */
#include "service/base/text/ascii.h"

namespace svc::text {

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kSpaces = " \t\n\v\f\r";

std::string_view TrimLeft(std::string_view s, std::string_view set) {
  const std::size_t first = s.find_first_not_of(set);
  // When s holds nothing but characters of the set, the result is an empty view; passing npos to
  // substr would throw.
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  const std::size_t last = s.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

}  // namespace

bool PercentDecode(std::string_view in, bool plus_is_space, std::string* out) {
  // The output is emptied before the input is read, so in must not be a view of *out.
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" is refused, while "%41" just fits.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2B" gives 2 * 16 + 11 = 43, a '+'. Decoded bytes are not looked at again, so it stays a
      // plus even when plus_is_space is set.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) { return TrimRight(TrimLeft(s, kBlanks), kBlanks); }
std::string_view TrimSpace(std::string_view s) { return TrimRight(TrimLeft(s, kSpaces), kSpaces); }
std::string_view TrimLeftSpace(std::string_view s) { return TrimLeft(s, kSpaces); }
std::string_view TrimRightSpace(std::string_view s) { return TrimRight(s, kSpaces); }

}  // namespace svc::text
