#include "internal/app/injector.h"

#include "internal/app/api/a_proxy.h"
#include "internal/app/config/config.h"
#include "internal/app/engine.h"
#include "internal/app/router/r_api.h"
#include "service/store/mongodb.h"

namespace app {

namespace errors = svc::errors;

errors::Result<errors::Built<std::shared_ptr<svc::store::Client>>> InitMongoDB() {
  return svc::store::NewMongoDB(config::C.Mongo);
}

std::shared_ptr<svc::client::Transport> CoreTransport() {
  svc::client::TransportOptions options;
  options.dial.connect_timeout = config::C.HTTP.UpstreamConnectTimeout;
  options.response_header_timeout = config::C.HTTP.UpstreamResponseHeaderTimeout;
  return std::make_shared<svc::client::Transport>(options);
}

errors::Result<errors::Built<std::shared_ptr<Injector>>> BuildInjector(const std::string& version) {
  // Refused before anything connects.
  errors::Result<int> width = bll::NameWidth(config::C.Refresh.Width);
  if (!width) return width.error();
  auto mongo = InitMongoDB();
  if (!mongo) return mongo.error();

  std::shared_ptr<AppMetrics> metrics;
  if (config::C.Metrics.Enable) metrics = std::make_shared<AppMetrics>(version);

  bll::PassObserver observe_pass;
  if (metrics) observe_pass = [metrics](const bll::PassStats& pass) { metrics->ObservePass(pass); };
  bll::TaskOptions refresh;
  refresh.interval = config::C.RefreshInterval;
  refresh.batch = config::C.Refresh.Batch;
  refresh.width = width.value();
  refresh.lease = std::chrono::duration_cast<std::chrono::milliseconds>(config::C.Refresh.Lease);
  refresh.observer = std::move(observe_pass);
  auto task = bll::NewTask(mongo->product, config::C.DB, std::move(refresh));
  if (!task) return task.error();
  auto proxy = std::make_shared<api::Proxy>(config::C.CoreAddress, CoreTransport());
  if (metrics) {
    proxy->ObserveForward = [metrics](double seconds, bool failed) {
      metrics->ObserveForward(seconds, failed);
    };
  }
  router::Router registrar(proxy);

  std::shared_ptr<Health> health;
  if (!config::C.Health.Path.empty()) {
    health = std::make_shared<Health>(mongo->product, task->product);
    health->Start();
  }

  auto engine = InitEngine(registrar, metrics.get(), health);
  if (!engine) return engine.error();

  auto injector =
      std::make_shared<Injector>(Injector{task->product, engine.value(), metrics, health});
  return errors::Built<std::shared_ptr<Injector>>{
      injector, [task_cleanup = task->cleanup, health, mongo_cleanup = mongo->cleanup] {
        task_cleanup();
        if (health) health->Stop();
        mongo_cleanup();
      }};
}

}  // namespace app
