/*
 * Reads the configuration files and the environment into a generic tree, then decodes that tree
 * into a fresh Config.
 */
#include "internal/app/config/load.h"

#include "internal/app/config/decode.h"

namespace app::config {

svc::errors::Result<Config> Load(const std::vector<std::string>& paths,
                                 const svc::config::EnvLookup& env) {
  svc::errors::Result<svc::config::Table> tree = svc::config::LoadTree(paths, env);
  if (!tree) return tree.error();
  Config config;
  if (svc::errors::Error error = Decode(*tree, config)) {
    // Only decoding is wrapped here; an error from LoadTree goes to the caller unchanged.
    return svc::config::LoadFailure(svc::config::FailureKind::kDecode, std::move(error));
  }
  return config;
}

}  // namespace app::config
