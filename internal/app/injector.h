// The wiring of the service's components: document store client, name refresh task, node query
// proxy and route registrar, engine. Each step hands its product to the next; the first error
// stops the wiring and nothing is cleaned up. The refresh width is checked before anything
// connects.
#pragma once

#include <memory>
#include <string>

#include "internal/app/bll/b_task.h"
#include "internal/app/config/config.h"
#include "internal/app/health.h"
#include "internal/app/metrics.h"
#include "service/base/errors/result.h"
#include "service/store/client.h"
#include "service/web/client/transport.h"
#include "service/web/router/engine.h"

namespace app {

struct Injector {
  std::shared_ptr<bll::Task> TaskBll;
  std::shared_ptr<const svc::router::Engine> Engine;
  std::shared_ptr<AppMetrics> Metrics;  // null unless the configuration turns them on
  std::shared_ptr<app::Health> Health;  // null unless the configuration sets Health.Path
};

// The components of configuration `c` (the metrics, when on, show `version` as the build's; the
// health check, when on, pinging); the clean-up cancels the refresh task, stops the health
// check's pings, then disconnects the client.
[[nodiscard]] svc::errors::Result<svc::errors::Built<std::shared_ptr<Injector>>> BuildInjector(
    const config::Config& c, const std::string& version);

// The refresh task's options from configuration `c`, the durations as configured (nanoseconds);
// the width as NameWidth gives it.
[[nodiscard]] bll::TaskOptions RefreshTaskOptions(const config::Config& c, int width);

// The pooled transport of the forwards to the core service, with the configured time limits.
[[nodiscard]] std::shared_ptr<svc::client::Transport> CoreTransport();

// The document store client from the configuration's Mongo record.
[[nodiscard]] svc::errors::Result<svc::errors::Built<std::shared_ptr<svc::store::Client>>>
InitMongoDB();

}  // namespace app
