// Start-up, wiring and shutdown of the service. Run is the only entry point: it subscribes the
// stop signals, runs Init, waits for a stop signal, runs the clean-up chain and ends the process.
// It returns only when start-up fails, with that failure.
#pragma once

#include <functional>
#include <vector>

#include "internal/app/options.h"
#include "service/base/contextx/context.h"
#include "service/base/errors/error.h"

namespace app {

// Releases what one construction step holds; never fails (steps log their own errors).
using Cleanup = std::function<void()>;

struct InitResult {
  Cleanup cleanup;
  svc::errors::Error err;
};

// Starts the service; after a successful start, does not return.
[[nodiscard]] svc::errors::Error Run(const svc::contextx::Context& ctx,
                                     const std::vector<Option>& opts);

// The start-up sequence: configuration, start line, logger, wiring, HTTP listener. Its clean-up
// stops the listener, then the wiring, then the logger. On error nothing is cleaned up.
[[nodiscard]] InitResult Init(const svc::contextx::Context& ctx, const std::vector<Option>& opts);

// Logger set-up from the configuration's Log record.
[[nodiscard]] InitResult InitLogger();

}  // namespace app
