// The client address of a request behind proxies, every proxy being trusted: the first entry of
// X-Forwarded-For when every comma-separated entry is a valid IP address, else the same rule on
// X-Real-IP, else the peer's address. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace svc::router {

// True when text is an IPv4 address in dotted decimal (four parts, no leading zeros) or an IPv6
// address (optionally ending in dotted IPv4; no zone, no brackets).
[[nodiscard]] bool IsValidIP(std::string_view text);

// The first entry (trimmed of white space) of a comma-separated header value when every entry
// is a valid IP address; empty when the value is empty or any entry is not.
[[nodiscard]] std::string_view FirstForwardedIP(std::string_view header_value);

// The rule above, given the two header values (empty when absent) and the peer's IP text.
[[nodiscard]] std::string ClientIP(std::string_view forwarded_for, std::string_view real_ip,
                                   std::string_view peer_ip);

}  // namespace svc::router
