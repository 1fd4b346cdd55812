#include "internal/app/injector.h"

#include "internal/app/api/a_proxy.h"
#include "internal/app/config/config.h"
#include "internal/app/engine.h"
#include "internal/app/router/r_api.h"
#include "service/store/mongodb.h"

namespace app {

MongoDBResult InitMongoDB() {
  svc::store::NewMongoDBResult result = svc::store::NewMongoDB(config::C.Mongo);
  return {result.client, result.cleanup, result.err};
}

InjectorResult BuildInjector() {
  MongoDBResult mongo = InitMongoDB();
  if (mongo.err) return {nullptr, nullptr, mongo.err};

  bll::NewTaskResult task = bll::NewTask(mongo.client);
  auto proxy = std::make_shared<api::Proxy>(task.task);
  router::Router registrar(proxy);

  EngineResult engine = InitEngine(registrar);
  if (engine.err) return {nullptr, nullptr, engine.err};

  auto injector = std::make_shared<Injector>(Injector{task.task, engine.engine});
  return {injector,
          [task_cleanup = task.cleanup, mongo_cleanup = mongo.cleanup] {
            task_cleanup();
            mongo_cleanup();
          },
          nullptr};
}

}  // namespace app
