/*
 * Puts header names into canonical case and extracts the media type from a Content-Type value.
 * Both rest on wire::IsToken: a name that fails it is left alone, and a media type that fails it
 * becomes empty.
 */
#include "service/web/middleware/header_text.h"

#include "service/base/text/ascii.h"
#include "service/base/wire/field_lines.h"

namespace svc::middleware {

namespace {

// The byte at a place of a canonical name: upper case first and after "-", lower case elsewhere.
char CanonicalByte(char byte, bool upper) {
  return upper ? text::ToUpperAscii(byte) : text::ToLowerAscii(byte);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  AppendCanonicalHeaderKey(out, name);
  return out;
}

void AppendCanonicalHeaderKey(std::string& out, std::string_view name) {
  if (!wire::IsToken(name)) {
    out.append(name);
    return;
  }
  bool upper = true;
  for (char byte : name) {
    const char ch = CanonicalByte(byte, upper);
    out += ch;
    // A dash makes the next byte upper case, so "x-request-id" restarts at "r" and "i".
    upper = ch == '-';
  }
}

bool IsCanonicalHeaderKey(std::string_view name) {
  bool upper = true;
  for (char byte : name) {
    // The first byte in the wrong case settles it: a valid name would be changed, whereas "bad
    // name" is no token, is kept as it is and so counts as canonical.
    if (CanonicalByte(byte, upper) != byte) return !wire::IsToken(name);
    upper = byte == '-';
  }
  return true;
}

std::string ParseMediaType(std::string_view content_type) {
  std::string_view type = text::TrimSpace(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) return "";
  if (!wire::IsToken(type.substr(0, slash)) || !wire::IsToken(type.substr(slash + 1))) {
    return "";
  }
  return text::ToLowerAscii(type);
}

}  // namespace svc::middleware
