/*
 * Builds the HTTP engine from the process-wide configuration: settings are checked, the
 * engine-wide handlers are added in a fixed order, and the routes follow. Each refusal is returned
 * as an error and the half-built engine is dropped. CheckEngineSettings applies the same checks to
 * a given Config without building an engine, so the two functions must be changed together.
 */
#include "internal/app/engine.h"

#include <iostream>

#include "internal/app/config/config.h"
#include "internal/app/swagger/docs.h"
#include "service/metrics/http_metrics.h"
#include "service/web/apidoc/viewer.h"
#include "service/web/middleware/cors_middleware.h"
#include "service/web/middleware/gzip.h"
#include "service/web/middleware/logger_middleware.h"
#include "service/web/middleware/options_middleware.h"
#include "service/web/middleware/recovery_middleware.h"
#include "service/web/middleware/skipper.h"
#include "service/web/middleware/trace_middleware.h"

#ifdef NIMBREL_TEST_ROUTES
#include "internal/app/test_routes.h"
#endif

namespace app {

namespace middleware = svc::middleware;

namespace {

// The comparison is exact, so Debug is refused; an empty mode is accepted. A null Error means no
// refusal.
svc::errors::Error CheckRunMode(const std::string& mode) {
  if (!mode.empty() && mode != "debug" && mode != "release" && mode != "test") {
    return svc::errors::Plain("unknown run mode: " + mode +
                              " (available modes: debug, release, test)");
  }
  return nullptr;
}

// The health path checked as an own route that is not the metrics path; empty: none.
svc::errors::Error CheckHealthPath(const config::Config& c,
                                   const std::vector<std::string>& prefixes) {
  const std::string& path = c.Health.Path;
  if (path.empty()) return nullptr;
  if (svc::errors::Error refused = CheckOwnRoutePath("health path", path, prefixes)) {
    return refused;
  }
  if (c.Metrics.Enable) {
    svc::errors::Result<std::string> metrics = MetricsPath(c.Metrics, prefixes);
    // A refused metrics path is passed over here because both callers run MetricsPath first and
    // have already returned its error.
    if (metrics && metrics.value() == path) {
      return svc::errors::Plain("health path " + path + " is the metrics path");
    }
  }
  return nullptr;
}

}  // namespace

svc::errors::Result<std::shared_ptr<svc::router::Engine>> InitEngine(
    routes::IRegistrar& r, const AppMetrics* metrics, std::shared_ptr<const Health> health) {
  // The configuration must be loaded before this call; it is read from the global record, not from
  // a parameter.
  const config::Config& c = config::C;

  // The mode only decides whether the router prints its route table.
  if (svc::errors::Error refused = CheckRunMode(c.RunMode)) return refused;
  // A null stream is how the engine is told not to print.
  std::ostream* debug_out = c.IsDebugMode() ? &std::cout : nullptr;
  auto engine = std::make_shared<svc::router::Engine>(debug_out);

  engine->NoRoute(middleware::NoRouteHandler);

  std::vector<std::string> prefixes = r.Prefixes();
  std::string metrics_path;
  if (c.Metrics.Enable) {
    svc::errors::Result<std::string> path = MetricsPath(c.Metrics, prefixes);
    if (!path) return path.error();
    metrics_path = std::move(path).value();
    // Checked here because the pointer is dereferenced twice below, for the request metrics and
    // for the scrape route.
    if (metrics == nullptr) return svc::errors::Plain("metrics are on but were not set up");
  }
  if (svc::errors::Error refused = CheckHealthPath(c, prefixes)) return refused;
  const std::string& health_path = c.Health.Path;
  // Without this check the route would get a handler holding a null pointer, and the first probe
  // would dereference it.
  if (!health_path.empty() && health == nullptr) {
    return svc::errors::Plain("the health path is set but the health check was not set up");
  }
  if (c.Metrics.Enable) {
    // A probe's requests are no API traffic: they stay out of the request metrics.
    std::vector<std::string> uncounted;
    if (!health_path.empty()) uncounted.push_back(health_path);
    // Added before the other handlers, so the measured time includes theirs.
    engine->Use(svc::metrics::RequestMetricsMiddleware(metrics->http, std::move(uncounted)));
  }
  engine->Use(middleware::TraceMiddleware({middleware::AllowPathPrefixNoSkipper(prefixes)}));
  engine->Use(
      middleware::LoggerMiddleware(c.HTTP, {middleware::AllowPathPrefixNoSkipper(prefixes)}));
  // Comes after trace and access log, which therefore wrap it, and before the CORS, OPTIONS and
  // gzip handlers, which it covers.
  engine->Use(middleware::RecoveryMiddleware());
  if (c.CORS.Enable) {
    // Building the handler is also the check of the CORS settings, hence a Result.
    svc::errors::Result<svc::router::Handler> cors = middleware::CORSMiddleware(c.CORS);
    if (!cors) return cors.error();
    engine->Use(std::move(cors).value());
  }
  // Must follow CORS: this handler cuts OPTIONS requests short, and a preflight request is an
  // OPTIONS request.
  engine->Use(middleware::OptionsMiddleware());
  if (c.GZIP.Enable) engine->Use(middleware::GzipMiddleware(c.GZIP));

  (void)r.Register(*engine);  // the registrar reports no failures
  // The path was checked against the registrar's prefixes above, as was the health path, so
  // neither falls among the API routes.
  if (c.Metrics.Enable)
    engine->GET(metrics_path, svc::metrics::ScrapeHandler({metrics->registry, metrics->process}));
  // Ownership moves into the handler, so health must not be used after this line.
  if (!health_path.empty()) engine->GET(health_path, HealthHandler(std::move(health)));
  if (c.Swagger) {
    engine->GET("/core/swagger/*any",
                svc::apidoc::ViewerHandler(swagger::SwaggerInfo.InfoInstanceName));
  }
#ifdef NIMBREL_TEST_ROUTES
  RegisterTestRoutes(*engine);
#endif
  return engine;
}

// Returns the first refusal, in the order InitEngine would meet it. Whether the metrics and health
// objects were set up is not checked, since they are not passed in.
svc::errors::Error CheckEngineSettings(const config::Config& c,
                                       const std::vector<std::string>& prefixes) {
  if (svc::errors::Error refused = CheckRunMode(c.RunMode)) return refused;
  if (c.Metrics.Enable) {
    svc::errors::Result<std::string> path = MetricsPath(c.Metrics, prefixes);
    if (!path) return path.error();
  }
  if (svc::errors::Error refused = CheckHealthPath(c, prefixes)) return refused;
  if (c.CORS.Enable) {
    // Built only to learn whether the settings are accepted; the handler is then discarded.
    svc::errors::Result<svc::router::Handler> cors = middleware::CORSMiddleware(c.CORS);
    if (!cors) return cors.error();
  }
  return nullptr;
}

}  // namespace app
