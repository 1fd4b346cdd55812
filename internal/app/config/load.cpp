#include "internal/app/config/load.h"

#include "internal/app/config/decode.h"

namespace app::config {

LoadResult Load(const std::vector<std::string>& paths, const svc::config::EnvLookup& env) {
  LoadResult result;
  svc::config::LoadedTree loaded = svc::config::LoadTree(paths, env);
  if (loaded.error != nullptr) {
    result.error = std::move(loaded.error);
    return result;
  }
  Config config;
  if (svc::errors::Error error = Decode(loaded.tree, config)) {
    result.error = std::move(error);
    result.kind = svc::config::FailureKind::kDecode;
    return result;
  }
  result.config = std::move(config);
  return result;
}

std::string FailureText(const LoadResult& result) {
  return svc::config::FailureText(result.kind, result.error);
}

}  // namespace app::config
