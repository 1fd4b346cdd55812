#include "service/config/config.h"

namespace svc::config {

std::string MaskAddrPassword(std::string_view addr) {
  const std::size_t scheme = addr.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The last "@" ends the user information: a raw "@" inside a password then stays masked.
  const std::size_t at = addr.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(addr);
  const std::size_t colon = addr.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string masked(addr.substr(0, start + colon + 1));
  masked += kSecretMask;
  masked += addr.substr(at);
  return masked;
}

}  // namespace svc::config
