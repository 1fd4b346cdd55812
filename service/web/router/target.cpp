/*
 * Cuts request targets into path and query, decodes them, and escapes paths again. Splitting comes
 * before decoding throughout, so an escaped "?" or "&" is data and never a separator.
 * PathFromTarget chains SplitTarget and PathUnescape, while QueryValue walks a raw query and
 * decodes one pair at a time.
 */
#include "service/web/router/target.h"

#include "service/base/text/ascii.h"

namespace svc::router {
namespace {

// '%' and '?' are not in the set, so a decoded path that holds them cannot be read back as an
// escape or as the start of a query.
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// On success the parts are views into target, or literals, so target must outlive them. On false,
// *parts is not written.
bool SplitTarget(std::string_view target, TargetParts* parts) {
  if (target.empty()) return false;
  if (target == "*") {
    *parts = {target, {}};
    return true;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority [path-abempty] ["?" query].
    std::size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : rest.substr(0, scheme_end)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return false;
    }
    rest.remove_prefix(scheme_end + 3);
    std::size_t authority_end = rest.find_first_of("/?");
    if (authority_end == std::string_view::npos) {
      *parts = {"/", {}};
      return true;
    }
    rest.remove_prefix(authority_end);
    if (rest.front() == '?') {
      *parts = {"/", rest.substr(1)};
      return true;
    }
  }
  std::size_t question = rest.find('?');
  if (question == std::string_view::npos) {
    *parts = {rest, {}};
  } else {
    *parts = {rest.substr(0, question), rest.substr(question + 1)};
  }
  return true;
}

bool PathUnescape(std::string_view in, std::string* out) {
  return text::PercentDecode(in, false, out);
}

bool QueryUnescape(std::string_view in, std::string* out) {
  return text::PercentDecode(in, true, out);
}

bool PathFromTarget(std::string_view target, std::string* path) {
  TargetParts parts;
  if (!SplitTarget(target, &parts)) return false;
  return PathUnescape(parts.path, path);
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  std::string key;
  std::string value;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // Advancing before any check lets each continue below move on to the next pair.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The key is compared only after a successful decode, because a failed one leaves its content
    // unspecified.
    if (!QueryUnescape(raw_key, &key) || key != name) continue;
    // A broken value does not end the search: "a=%zz&a=1" yields "1".
    if (!QueryUnescape(raw_value, &value)) continue;
    return value;
  }
  return std::nullopt;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // char may be signed; without the cast a byte such as 0xC3 could give a negative index. As
    // unsigned it gives 12 and 3, written "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (KeepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(text::kUpperHexDigits[c >> 4]);
      out.push_back(text::kUpperHexDigits[c & 15]);
    }
  }
  return out;
}

}  // namespace svc::router
