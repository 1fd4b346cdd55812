/*
 * Each setter moves its argument into a closure, which copies it into the options when called.
 */
#include "internal/app/options.h"

namespace app {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

}  // namespace app
