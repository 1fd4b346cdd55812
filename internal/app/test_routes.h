// Routes compiled only into test builds (NIMBREL_TEST_ROUTES): handlers that fail, stall, stream
// or answer fixed JSON, so that end-to-end tests can drive the HTTP front. Never shipped.
#pragma once

#include "service/web/router/engine.h"

namespace app {

void RegisterTestRoutes(svc::router::Engine& engine);

}  // namespace app
