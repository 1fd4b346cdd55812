/*
 * Builds the service's parts in order of dependence and returns them with one clean-up function.
 * The store client comes first because both the refresh task and the health check use it; the
 * metrics come before the task and the proxy, whose observers report to them. The engine is built
 * last, from the finished registrar, metrics and health check. Metrics and health are optional,
 * and a null pointer is what marks them as off in the later steps.
 */
#include "internal/app/injector.h"

#include "internal/app/api/a_proxy.h"
#include "internal/app/config/config.h"
#include "internal/app/engine.h"
#include "internal/app/routes/r_api.h"
#include "service/store/mongodb.h"

namespace app {

namespace errors = svc::errors;

errors::Result<errors::Built<std::shared_ptr<svc::store::Client>>> InitMongoDB() {
  // Reads the global config::C, as CoreTransport does, so that has to be loaded before
  // BuildInjector runs.
  return svc::store::NewMongoDB(config::C.Mongo);
}

std::shared_ptr<svc::client::Transport> CoreTransport() {
  svc::client::TransportOptions options;
  options.dial.connect_timeout = config::C.HTTP.UpstreamConnectTimeout;
  options.response_header_timeout = config::C.HTTP.UpstreamResponseHeaderTimeout;
  return std::make_shared<svc::client::Transport>(options);
}

bll::TaskOptions RefreshTaskOptions(const config::Config& c, int width) {
  bll::TaskOptions refresh;
  refresh.interval = c.RefreshInterval;
  refresh.batch = c.Refresh.Batch;
  refresh.width = width;
  refresh.lease = c.Refresh.Lease;
  return refresh;
}

errors::Result<errors::Built<std::shared_ptr<Injector>>> BuildInjector(const config::Config& c,
                                                                       const std::string& version) {
  // Refused before anything connects.
  errors::Result<int> width = bll::NameWidth(c.Refresh.Width);
  if (!width) return width.error();
  auto mongo = InitMongoDB();
  if (!mongo) return mongo.error();

  std::shared_ptr<AppMetrics> metrics;
  if (c.Metrics.Enable) metrics = std::make_shared<AppMetrics>(version);

  bll::TaskOptions refresh = RefreshTaskOptions(c, width.value());
  // Has to be set before the options are moved into NewTask. The lambda shares ownership of the
  // metrics, so they live as long as the observer does.
  if (metrics)
    refresh.observer = [metrics](const bll::PassStats& pass) { metrics->ObservePass(pass); };
  auto task = bll::NewTask(mongo->product, c.DB, std::move(refresh));
  if (!task) return task.error();
  auto proxy = std::make_shared<api::Proxy>(c.CoreAddress, CoreTransport());
  if (metrics) {
    proxy->ObserveForward = [metrics](double seconds, bool failed) {
      metrics->ObserveForward(seconds, failed);
    };
  }
  routes::Registrar registrar(proxy);

  std::shared_ptr<Health> health;
  if (!c.Health.Path.empty()) {
    health = std::make_shared<Health>(mongo->product, task->product);
    health->Start();
  }

  auto engine = InitEngine(registrar, metrics.get(), health);
  if (!engine) return engine.error();

  auto injector =
      std::make_shared<Injector>(Injector{task->product, engine.value(), metrics, health});
  return errors::Built<std::shared_ptr<Injector>>{
      injector, [task_cleanup = task->cleanup, health, mongo_cleanup = mongo->cleanup] {
        // The client is disconnected last, because the refresh task and the health check's pings
        // both work through it.
        task_cleanup();
        if (health) health->Stop();
        mongo_cleanup();
      }};
}

}  // namespace app
