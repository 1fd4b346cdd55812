// The chain's OPTIONS short-cut and not-found answer. Stateless; they never fail.
#pragma once

#include "service/web/router/context.h"

namespace svc::middleware {

// Answers a request whose method is exactly "OPTIONS" with 204 and an empty body and stops the
// chain; passes every other request on.
[[nodiscard]] router::Handler OptionsMiddleware();

// The not-found handler: ResError with ErrNotFound (404 {"code":404,"message":"资源不存在"}).
router::net::awaitable<void> NoRouteHandler(router::Context& c);

}  // namespace svc::middleware
