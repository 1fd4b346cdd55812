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

errors::Result<errors::Built<std::shared_ptr<Injector>>> BuildInjector() {
  auto mongo = InitMongoDB();
  if (!mongo) return mongo.error();

  auto task = bll::NewTask(mongo->product, config::C.DB, config::C.RefreshInterval);
  if (!task) return task.error();
  auto proxy = std::make_shared<api::Proxy>(config::C.CoreAddress, CoreTransport());
  router::Router registrar(proxy);

  auto engine = InitEngine(registrar);
  if (!engine) return engine.error();

  auto injector = std::make_shared<Injector>(Injector{task->product, engine.value()});
  return errors::Built<std::shared_ptr<Injector>>{
      injector, [task_cleanup = task->cleanup, mongo_cleanup = mongo->cleanup] {
        task_cleanup();
        mongo_cleanup();
      }};
}

}  // namespace app
