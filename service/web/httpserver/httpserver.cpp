/*
 * Creates the server with the engine, failure handler and passed descriptors moved in, starts it,
 * and only then hands it back with its clean-up.
 */
#include "service/web/httpserver/httpserver.h"

namespace svc::httpserver {

errors::Built<std::shared_ptr<Server>> InitHTTPServer(const contextx::Context& ctx,
                                                      std::shared_ptr<const router::Engine> engine,
                                                      const config::HTTP& c,
                                                      Server::FailureHandler on_failure,
                                                      std::vector<int> passed_fds) {
  auto server = std::make_shared<Server>(ctx, std::move(engine), c, std::move(on_failure),
                                         /*loops=*/0, std::move(passed_fds));
  server->Start();
  // The clean-up captures its own reference, so the server stays alive for Shutdown even if the
  // caller drops the returned pointer.
  return {server, [server] { server->Shutdown(); }};
}

}  // namespace svc::httpserver
