// URLs for the outbound side: ParseURL reads an absolute or relative URL leniently ("localhost:80"
// is the scheme "localhost" with an opaque part, "" is an empty URL) and fails only on the faults
// listed at ParseURL; QueryEscape encodes a text for a query string. Pure functions,
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "service/base/errors/result.h"

namespace svc::client {

struct URL {
  std::string scheme;     // lower-case; empty for a relative URL
  std::string opaque;     // the text after "scheme:" when it does not begin with "/"
  std::string user_info;  // the text before "@" in the authority, still escaped
  bool has_user_info = false;
  std::string host;       // host name or address, "[...]" kept for IPv6, and ":port" if given
  std::string path;       // still escaped
  std::string raw_query;  // text after "?", without it
  std::string fragment;   // text after "#", still escaped

  // The host name or address without the port and without IPv6 brackets.
  [[nodiscard]] std::string Hostname() const;
  // The port text ("" when none).
  [[nodiscard]] std::string Port() const;
};

// Reasons: "net/url: invalid control character in URL", "missing protocol scheme", "first path
// segment in URL cannot contain colon", "net/url: invalid userinfo", "missing ']' in host",
// "invalid port \":x\" after host", "invalid character \" \" in host name",
// "invalid URL escape \"%zz\"".
// The error's text is parse "<text>": <reason>.
[[nodiscard]] errors::Result<URL> ParseURL(std::string_view text);

// The URL form encoding of a query value: a space as "+", ASCII letters, digits and "-_.~" as
// they are, every other byte as "%XX" with upper-case hexadecimal digits.
[[nodiscard]] std::string QueryEscape(std::string_view text);

}  // namespace svc::client
