#include "service/web/middleware/trace_middleware.h"

#include <memory>
#include <string>

#include "service/base/contextx/context.h"
#include "service/logger/logger.h"
#include "service/web/middleware/trace_id.h"

namespace svc::middleware {
namespace {

// Binds the request's trace id in its context and sends it back in the answer's head.
void BindTraceID(router::Context& c) {
  std::string id(c.GetHeader("X-Request-Id"));
  if (id.empty()) id = middleware::NewTraceID();

  c.SetHeader("X-Trace-Id", id);
  contextx::Context ctx = contextx::NewTraceID(c.Ctx(), id);
  c.SetCtx(logger::NewTraceIDContext(ctx, std::move(id)));
}

}  // namespace

router::Handler TraceMiddleware(std::vector<SkipperFunc> skippers) {
  auto shared = std::make_shared<const std::vector<SkipperFunc>>(std::move(skippers));
  // Nothing is left to do once the rest of the chain has run, so the rest is handed back to be
  // awaited: the request needs no coroutine frame of this middleware's own.
  return [shared](router::Context& c) {
    if (!SkipHandler(c, *shared)) BindTraceID(c);
    return c.Next();
  };
}

}  // namespace svc::middleware
