#include "service/web/middleware/skipper.h"

#include <algorithm>

namespace svc::middleware {

SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const router::Context& c) {
    const std::string& path = c.Path();
    return std::none_of(prefixes.begin(), prefixes.end(), [&path](const std::string& prefix) {
      return path.compare(0, prefix.size(), prefix) == 0;
    });
  };
}

bool SkipHandler(const router::Context& c, const std::vector<SkipperFunc>& skippers) {
  return std::any_of(skippers.begin(), skippers.end(),
                     [&c](const SkipperFunc& skip) { return skip && skip(c); });
}

}  // namespace svc::middleware
