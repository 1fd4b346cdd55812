#include "service/web/client/url.h"

#include <optional>

#include "service/base/format/format.h"
#include "service/base/text/ascii.h"

namespace svc::client {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return text::HexValue(c) >= 0; }

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Characters that may stand unescaped in a host.
bool HostCharacterAllowed(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
    case '/':
    case '?':
    case '@':
      return true;
    default:
      return false;
  }
}

// Checks the percent escapes of a URL part (and, for a host, its characters); the reason of the
// first fault, or nullopt.
std::optional<std::string> CheckEscapes(std::string_view s, bool host) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return "invalid URL escape " + format::Quote(bad);
      }
      // A host may escape only non-ASCII bytes, and "%" itself (zone identifiers).
      if (host && text::HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return "invalid URL escape " + format::Quote(s.substr(i, 3));
      }
      i += 2;
    } else if (host && static_cast<unsigned char>(s[i]) < 0x80 && !HostCharacterAllowed(s[i])) {
      return "invalid character " + format::Quote(s.substr(i, 1)) + " in host name";
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return "invalid port " + format::Quote(colon_port) + " after host";
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return "invalid port " + format::Quote(colon_port) + " after host";
    }
  }
  return CheckEscapes(host, /*host=*/true);
}

bool UserInfoCharacterAllowed(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return kAllowed.find(c) != std::string_view::npos;
}

// The parse proper; the reason of a failure, or nullopt.
std::optional<std::string> Parse(std::string_view text, URL* u) {
  // Scheme: a letter, then letters, digits, "+", "-", "."; up to ":".
  std::string_view rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::string("missing protocol scheme");
      u->scheme = text::ToLowerAscii(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    break;
  }

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return std::nullopt;
    }
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return std::string("first path segment in URL cannot contain colon");
    }
  }

  if ((!u->scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user_info = authority.substr(0, at);
      for (char c : user_info) {
        if (!UserInfoCharacterAllowed(c)) return std::string("net/url: invalid userinfo");
      }
      if (auto reason = CheckEscapes(user_info, false)) return reason;
      u->user_info = std::string(user_info);
      u->has_user_info = true;
      host = authority.substr(at + 1);
    }
    if (auto reason = CheckHost(host)) return reason;
    u->host = std::string(host);
  }
  if (auto reason = CheckEscapes(rest, false)) return reason;
  u->path = std::string(rest);
  return std::nullopt;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (const std::size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  const std::size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return {};
  // "[::1]" has colons inside the brackets only.
  if (h.front() == '[' && h.find(']', colon) != std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

errors::Result<URL> ParseURL(std::string_view text) {
  URL url;
  auto fail = [&](const std::string& reason) {
    return errors::Plain("parse " + format::Quote(text) + ": " + reason);
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string_view rest = text;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    rest = text.substr(0, hash);
    std::string_view fragment = text.substr(hash + 1);
    if (auto reason = CheckEscapes(fragment, false)) return fail(*reason);
    url.fragment = std::string(fragment);
  }
  if (auto reason = Parse(rest, &url)) return fail(*reason);
  return url;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += text::kUpperHexDigits[byte >> 4];
      out += text::kUpperHexDigits[byte & 15];
    }
  }
  return out;
}

}  // namespace svc::client
