// Start-up, wiring and shutdown of the service. Run is the only entry point: it subscribes the
// stop signals, runs Init, waits for a stop signal, runs the clean-up chain, pauses a second
// (joining the refresh loop) and returns. It returns the failure of a start-up that failed.
#pragma once

#include <memory>
#include <vector>

#include "internal/app/injector.h"
#include "internal/app/options.h"
#include "service/base/contextx/context.h"
#include "service/base/errors/result.h"
#include "service/web/httpserver/server.h"

namespace app {

using svc::errors::Cleanup;

// What a started service consists of.
struct Running {
  std::shared_ptr<Injector> injector;
  std::shared_ptr<svc::httpserver::Server> server;
};

// Starts the service, serves until a stop signal, stops it in order. Null after a normal stop
// (everything it started has ended); otherwise the start-up failure, with whatever start-up
// had started still running (the caller must not unwind under it: see exit.h).
[[nodiscard]] svc::errors::Error Run(const svc::contextx::Context& ctx,
                                     const std::vector<Option>& opts);

// The start-up sequence: configuration, start line, logger, wiring, HTTP listener (whose failure
// ends the process with status 1 and the error's text on stderr), which serves `passed_fds` (the
// sockets of socket activation) when there are any. Its clean-up stops the listener, then the
// wiring, then the logger. On error nothing is cleaned up.
[[nodiscard]] svc::errors::Result<svc::errors::Built<Running>> Init(
    const svc::contextx::Context& ctx, const std::vector<Option>& opts,
    std::vector<int> passed_fds = {});

// Logger set-up from the configuration's Log record; the product is the clean-up.
[[nodiscard]] svc::errors::Result<Cleanup> InitLogger();

}  // namespace app
