#include "service/web/middleware/header_text.h"

#include "service/base/text/ascii.h"
#include "service/base/wire/field_lines.h"

namespace svc::middleware {

std::string CanonicalHeaderKey(std::string_view name) {
  if (!wire::IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    const auto byte = static_cast<unsigned char>(ch);
    ch = upper ? text::ToUpperAscii(static_cast<char>(byte))
               : text::ToLowerAscii(static_cast<char>(byte));
    upper = ch == '-';
  }
  return out;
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
