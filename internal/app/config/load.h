// The service's configuration load behind MustLoad, without process exit, for tests and tools:
// the generic load of service/config/load.h, then the decoding into a fresh Config.
#pragma once

#include <string>
#include <vector>

#include "internal/app/config/config.h"
#include "service/base/errors/error.h"
#include "service/config/load.h"

namespace app::config {

struct LoadResult {
  Config config;             // complete on success, fresh on failure
  svc::errors::Error error;  // null on success
  svc::config::FailureKind kind = svc::config::FailureKind::kConfigFile;
};

// The whole load, with the process's working directory and the given environment.
[[nodiscard]] LoadResult Load(const std::vector<std::string>& paths,
                              const svc::config::EnvLookup& env = svc::config::SystemEnv);

// The fatal line for a failed load (svc::config::FailureText).
[[nodiscard]] std::string FailureText(const LoadResult& result);

}  // namespace app::config
