// InitHTTPServer starts the HTTP listener that serves the engine and returns the server and its
// clean-up. The listener runs in the background: it logs "HTTP server is running at
// <Host:Port>." through the context, then opens the socket (TLS 1.2+ when CertFile and KeyFile
// are both set), or serves `passed_fds`, the sockets a service manager passed to the process
// (TakePassedFds), Host and Port aside; if that fails, or accepting fails for good,
// `on_failure` gets the error (once, on a thread of the server) and decides what follows. The
// clean-up stops the server gracefully within ShutdownTimeout seconds and blocks until then;
// calling it again does nothing.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "service/base/contextx/context.h"
#include "service/base/errors/result.h"
#include "service/config/config.h"
#include "service/web/httpserver/server.h"
#include "service/web/router/engine.h"

namespace svc::httpserver {

[[nodiscard]] errors::Built<std::shared_ptr<Server>> InitHTTPServer(
    const contextx::Context& ctx, std::shared_ptr<const router::Engine> engine,
    const config::HTTP& c, Server::FailureHandler on_failure, std::vector<int> passed_fds = {});

}  // namespace svc::httpserver
