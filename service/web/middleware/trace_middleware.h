// TraceMiddleware gives every request it does not skip a trace id: the caller's "X-Request-Id"
// unchanged, or a new svc::trace id. The id is bound in the request's context (so every log line
// of the request carries it) and returned in "X-Trace-Id" before the rest of the chain runs.
// The handler keeps only its skippers; it never fails.
#pragma once

#include <vector>

#include "service/web/middleware/skipper.h"
#include "service/web/router/context.h"

namespace svc::middleware {

[[nodiscard]] router::Handler TraceMiddleware(std::vector<SkipperFunc> skippers = {});

}  // namespace svc::middleware
