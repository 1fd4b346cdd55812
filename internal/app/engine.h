// Engine assembly: the run mode, the not-found answer, the engine-wide handlers in their fixed
// order (trace, access log, recovery, CORS when enabled, the OPTIONS short-circuit, gzip when
// enabled) and the routes of the registrar. A refused run mode or refused CORS settings are
// returned as the error; nothing listens yet at that point.
#pragma once

#include <memory>

#include "internal/app/config/config.h"
#include "internal/app/health.h"
#include "internal/app/metrics.h"
#include "internal/app/routes/r_api.h"
#include "service/base/errors/result.h"
#include "service/web/router/engine.h"

namespace app {

// With the configuration's Metrics on, `metrics` (then required) times every request (its handler
// comes first) and is served at the metrics path. With Health.Path set, `health` (then required)
// answers there; the metrics do not count its requests.
[[nodiscard]] svc::errors::Result<std::shared_ptr<svc::router::Engine>> InitEngine(
    routes::IRegistrar& r, const AppMetrics* metrics = nullptr,
    std::shared_ptr<const Health> health = nullptr);

// The run mode, the CORS settings, the metrics path and the health path (against the API
// prefixes, and each other) checked as InitEngine checks them: the refusal, or null.
[[nodiscard]] svc::errors::Error CheckEngineSettings(const config::Config& c,
                                                     const std::vector<std::string>& prefixes);

}  // namespace app
