// The service's route registrar: the path prefixes it owns ("/core/") and the registration of
// its routes on an engine. Built once by the wiring; read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/api/a_proxy.h"
#include "service/base/errors/error.h"
#include "service/web/router/engine.h"

namespace app::routes {

class IRegistrar {
 public:
  virtual ~IRegistrar() = default;
  // The path prefixes of the service's API; the trace and access-log handlers act only there.
  [[nodiscard]] virtual std::vector<std::string> Prefixes() const = 0;
  // Adds the service's routes to the engine.
  [[nodiscard]] virtual svc::errors::Error Register(svc::router::Engine& engine) = 0;
};

class Registrar final : public IRegistrar {
 public:
  explicit Registrar(std::shared_ptr<api::Proxy> proxy) : ProxyAPI(std::move(proxy)) {}

  std::vector<std::string> Prefixes() const override { return {"/core/"}; }
  svc::errors::Error Register(svc::router::Engine& engine) override;
  // GET /core/node -> Proxy.Query.
  void RegisterAPI(svc::router::Engine& engine);

  std::shared_ptr<api::Proxy> ProxyAPI;
};

}  // namespace app::routes
