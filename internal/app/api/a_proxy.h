// The request handler of the node query: hands the request to the task and answers its error,
// if any, through the uniform error answer.
#pragma once

#include <memory>

#include "internal/app/bll/b_task.h"
#include "service/web/router/context.h"

namespace app::api {

class Proxy {
 public:
  explicit Proxy(std::shared_ptr<bll::Task> task) : TaskBll(std::move(task)) {}

  // GET /core/node: the forwarded answer is the whole answer; an error is answered by ResError.
  svc::router::net::awaitable<void> Query(svc::router::Context& c) const;

  std::shared_ptr<bll::Task> TaskBll;
};

}  // namespace app::api
