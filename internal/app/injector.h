// The wiring of the service's components: document store client, name refresh task, node query
// proxy and route registrar, engine. Each step hands its product to the next; the first error
// stops the wiring and nothing is cleaned up.
#pragma once

#include <memory>

#include "internal/app/app.h"
#include "internal/app/bll/b_task.h"
#include "service/store/client.h"
#include "service/web/router/engine.h"

namespace app {

struct Injector {
  std::shared_ptr<bll::Task> TaskBll;
  std::shared_ptr<const svc::router::Engine> Engine;
};

struct InjectorResult {
  std::shared_ptr<Injector> injector;
  Cleanup cleanup;  // cancels the refresh task, then disconnects the client
  svc::errors::Error err;
};

[[nodiscard]] InjectorResult BuildInjector();

struct MongoDBResult {
  std::shared_ptr<svc::store::Client> client;
  Cleanup cleanup;
  svc::errors::Error err;
};

// The document store client from the configuration's Mongo record.
[[nodiscard]] MongoDBResult InitMongoDB();

}  // namespace app
