// The service's configuration load behind MustLoad, without process exit, for tests and tools:
// the generic load of service/config/load.h, then the decoding into a fresh Config.
#pragma once

#include <string>
#include <vector>

#include "internal/app/config/config.h"
#include "service/base/errors/result.h"
#include "service/config/load.h"

namespace app::config {

// The whole load, with the process's working directory and the given environment. A failure is
// a svc::config::LoadError: of kind kDecode when the file was read but did not decode, else
// kConfigFile; svc::config::FailureText(error) is its fatal line.
[[nodiscard]] svc::errors::Result<Config> Load(
    const std::vector<std::string>& paths,
    const svc::config::EnvLookup& env = svc::config::SystemEnv);

}  // namespace app::config
