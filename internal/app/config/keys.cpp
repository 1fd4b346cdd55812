/*
 * Derives the known keys from Config's field table and keeps them for the life of the process.
 */
#include "internal/app/config/keys.h"

#include "internal/app/config/config.h"

namespace app::config {

const std::vector<svc::config::KnownKey>& KnownKeys() {
  static const std::vector<svc::config::KnownKey> keys = svc::config::KnownKeysOf<Config>();
  return keys;
}

}  // namespace app::config
