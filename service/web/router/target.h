// Reading the parts of a request target (the text after the method on the request line): the
// path, percent-decoded; the raw query; one query parameter by the URL form rules; and the
// reverse, a decoded path escaped for a Location header. Pure functions, thread-safe. Malformed
// input is reported by a false result or an empty optional, never by an exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace svc::router {

// A request target cut into its raw (still escaped) path and query.
struct TargetParts {
  std::string_view path;   // "/a/b"; "*" for the asterisk form; "/" for "http://host"
  std::string_view query;  // text after the first "?", without it; empty when there is none
};

// Splits an origin-form ("/a?b"), absolute-form ("http://host/a?b") or asterisk-form ("*")
// target. False for anything else (an empty target, "a/b", "http:/x").
[[nodiscard]] bool SplitTarget(std::string_view target, TargetParts* parts);

// Decodes %XX escapes (either case of hex digit); "+" stays "+". False on a broken escape,
// leaving *out unspecified.
[[nodiscard]] bool PathUnescape(std::string_view in, std::string* out);

// Decodes by the URL form rules: %XX escapes and "+" as a space. False on a broken escape.
[[nodiscard]] bool QueryUnescape(std::string_view in, std::string* out);

// The decoded path of a target. False when the target cannot be split or its path holds a broken
// escape (the server answers such requests 400).
[[nodiscard]] bool PathFromTarget(std::string_view target, std::string* path);

// The first value of `name` in a raw query string, decoded by the form rules. Pairs are separated
// by "&"; a pair holding ";" or a broken escape (in its name or value) is skipped, as if absent.
// A name without "=" has the empty value. Empty optional when no usable pair has that name.
[[nodiscard]] std::optional<std::string> QueryValue(std::string_view raw_query,
                                                    std::string_view name);

// A decoded path escaped for use in a URL: letters, digits, "-_.~" and "$&+,/:;=@" stay, every
// other byte becomes %XX with upper-case hex digits.
[[nodiscard]] std::string EscapePath(std::string_view path);

}  // namespace svc::router
