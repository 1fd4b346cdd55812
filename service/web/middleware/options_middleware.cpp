#include "service/web/middleware/options_middleware.h"

#include "service/base/errors/response.h"
#include "service/web/response/response.h"

namespace svc::middleware {
namespace {

router::net::awaitable<void> AnswerOptions(router::Context& c) {
  if (c.Method() == "OPTIONS") {
    c.AbortWithStatus(204);
    co_return;
  }
  co_await c.Next();
}

}  // namespace

router::Handler OptionsMiddleware() { return AnswerOptions; }

router::net::awaitable<void> NoRouteHandler(router::Context& c) {
  return response::ResError(c, errors::ErrNotFound);
}

}  // namespace svc::middleware
