/*
 * Binds GET /core/node to the proxy's Query; the handler's own shared_ptr copy keeps the proxy
 * alive independently of the registrar.
 */
#include "internal/app/routes/r_api.h"

namespace app::routes {

svc::errors::Error Registrar::Register(svc::router::Engine& engine) {
  RegisterAPI(engine);
  return nullptr;
}

void Registrar::RegisterAPI(svc::router::Engine& engine) {
  svc::router::RouterGroup core = engine.Group("/core");
  svc::router::RouterGroup node = core.Group("/node");
  node.GET("", [proxy = ProxyAPI](svc::router::Context& c) { return proxy->Query(c); });
}

}  // namespace app::routes
