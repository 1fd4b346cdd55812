#include "service/web/middleware/options_middleware.h"

#include "service/base/errors/response.h"
#include "service/web/response/response.h"

namespace svc::middleware {
namespace {

router::net::awaitable<void> Done() { co_return; }

// Any other method goes straight on, without a coroutine of its own.
router::net::awaitable<void> AnswerOptions(router::Context& c) {
  if (c.Method() == "OPTIONS") {
    c.AbortWithStatus(204);
    return Done();
  }
  return c.Next();
}

}  // namespace

router::Handler OptionsMiddleware() { return AnswerOptions; }

router::net::awaitable<void> NoRouteHandler(router::Context& c) {
  return response::ResError(c, errors::ErrNotFound);
}

}  // namespace svc::middleware
