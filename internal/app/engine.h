// Engine assembly: the run mode, the not-found answer, the engine-wide handlers in their fixed
// order (trace, access log, recovery, CORS when enabled, the OPTIONS short-circuit, gzip when
// enabled) and the routes of the registrar. A refused run mode or refused CORS settings are
// returned as the error; nothing listens yet at that point.
#pragma once

#include <memory>

#include "internal/app/router/r_api.h"
#include "service/base/errors/error.h"
#include "service/web/router/engine.h"

namespace app {

struct EngineResult {
  std::shared_ptr<svc::router::Engine> engine;
  svc::errors::Error err;
};

[[nodiscard]] EngineResult InitEngine(router::IRouter& r);

}  // namespace app
