#include "service/web/httpserver/httpserver.h"

#include "service/web/httpserver/server.h"

namespace svc::httpserver {

std::function<void()> InitHTTPServer(const contextx::Context& ctx,
                                     std::shared_ptr<const router::Engine> engine,
                                     const config::HTTP& c) {
  auto server = std::make_shared<Server>(ctx, std::move(engine), c);
  server->Start();
  return [server] { server->Shutdown(); };
}

}  // namespace svc::httpserver
