#include "service/web/apidoc/registry.h"

#include <functional>
#include <map>
#include <mutex>

namespace svc::apidoc {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, const Doc*, std::less<>> docs;
};

// Built on first use, so that registrations from other files' start-up code find it ready.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

errors::Error Register(std::string_view name, const Doc& doc) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (!registry.docs.try_emplace(std::string(name), &doc).second) {
    return errors::Plain("api document \"" + std::string(name) + "\" is already registered");
  }
  return nullptr;
}

const Doc* Lookup(std::string_view name) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.docs.find(name);
  return it == registry.docs.end() ? nullptr : it->second;
}

}  // namespace svc::apidoc
