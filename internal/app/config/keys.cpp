#include "internal/app/config/keys.h"

#include <nlohmann/json.hpp>

#include "internal/app/config/config.h"
#include "service/json/json.h"

namespace app::config {
namespace {

std::vector<svc::config::KnownKey> KeysOf(const nlohmann::ordered_json& object) {
  std::vector<svc::config::KnownKey> keys;
  for (const auto& [name, value] : object.items()) {
    keys.push_back(
        {name, value.is_object() ? KeysOf(value) : std::vector<svc::config::KnownKey>{}});
  }
  return keys;
}

}  // namespace

const std::vector<svc::config::KnownKey>& KnownKeys() {
  // The printout writes every field by its name, in declaration order, whatever its value.
  static const std::vector<svc::config::KnownKey> keys = [] {
    const svc::json::Encoded printed = svc::json::Marshal(Config{});
    return printed ? KeysOf(nlohmann::ordered_json::parse(printed.value()))
                   : std::vector<svc::config::KnownKey>{};
  }();
  return keys;
}

}  // namespace app::config
