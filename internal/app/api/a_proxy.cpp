#include "internal/app/api/a_proxy.h"

#include "service/web/response/response.h"

namespace app::api {

svc::router::net::awaitable<void> Proxy::Query(svc::router::Context& c) const {
  svc::errors::Error err = co_await TaskBll->Query(c);
  if (err) co_await svc::response::ResError(c, err);
}

}  // namespace app::api
