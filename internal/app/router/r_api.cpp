/*
 * Puts GET /core/node on the engine with a handler that holds its own copy of ProxyAPI and
 * forwards to its Query.
 */
#include "internal/app/router/r_api.h"

namespace app::router {

svc::errors::Error Router::Register(svc::router::Engine& engine) {
  RegisterAPI(engine);
  return nullptr;
}

void Router::RegisterAPI(svc::router::Engine& engine) {
  svc::router::RouterGroup core = engine.Group("/core");
  svc::router::RouterGroup node = core.Group("/node");
  node.GET("", [proxy = ProxyAPI](svc::router::Context& c) { return proxy->Query(c); });
}

}  // namespace app::router
