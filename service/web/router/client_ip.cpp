/*
 * Picks the client's address from two header values and the peer's address. ClientIP tries the
 * forwarded list, then the real-IP value, each through FirstForwardedIP, which rejects a whole
 * list when IsValidIP refuses one entry. An empty result means that the next source is tried.
 */
#include "service/web/router/client_ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "service/base/text/ascii.h"

namespace svc::router {
bool IsValidIP(std::string_view text) {
  // The longest IPv6 text form ("ffff:...:ffff:255.255.255.255") has 45 characters.
  char buffer[48];
  // Leaves room for the terminator: at most 47 characters are copied into the 48 bytes.
  if (text.empty() || text.size() >= sizeof(buffer)) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  unsigned char address[16];
  if (text.find(':') == std::string_view::npos) {
    return inet_pton(AF_INET, buffer, address) == 1;
  }
  return inet_pton(AF_INET6, buffer, address) == 1;
}

std::string_view FirstForwardedIP(std::string_view header_value) {
  if (header_value.empty()) return {};
  std::string_view first;
  bool is_first = true;
  while (true) {
    std::size_t comma = header_value.find(',');
    std::string_view entry = text::TrimSpace(header_value.substr(0, comma));
    if (!IsValidIP(entry)) return {};
    if (is_first) first = entry;
    is_first = false;
    if (comma == std::string_view::npos) break;
    header_value.remove_prefix(comma + 1);
  }
  return first;
}

std::string ClientIP(std::string_view forwarded_for, std::string_view real_ip,
                     std::string_view peer_ip) {
  std::string_view ip = FirstForwardedIP(forwarded_for);
  if (ip.empty()) ip = FirstForwardedIP(real_ip);
  // The peer's text is taken as given, without a validity check.
  if (ip.empty()) ip = peer_ip;
  return std::string(ip);
}

}  // namespace svc::router
