// The keys the service's configuration file may hold, from Config's field table (the one that
// decoding and the printout follow), so named as the printout (PrintWithJSON) names them: every
// field of Config, nested as its records are. For the configuration check's warnings about keys
// the decoding ignores (svc::config::UnknownKeys).
#pragma once

#include <vector>

#include "service/config/keys.h"

namespace app::config {

// Built once, on first use; safe from any thread.
[[nodiscard]] const std::vector<svc::config::KnownKey>& KnownKeys();

}  // namespace app::config
