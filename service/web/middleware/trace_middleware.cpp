#include "service/web/middleware/trace_middleware.h"

#include <memory>
#include <string>

#include "service/base/contextx/context.h"
#include "service/logger/logger.h"
#include "service/web/middleware/trace_id.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;

net::awaitable<void> Trace(router::Context& c) {
  std::string id(c.GetHeader("X-Request-Id"));
  if (id.empty()) id = middleware::NewTraceID();

  c.SetHeader("X-Trace-Id", id);
  contextx::Context ctx = contextx::NewTraceID(c.Ctx(), id);
  c.SetCtx(logger::NewTraceIDContext(ctx, std::move(id)));
  co_await c.Next();
}

}  // namespace

router::Handler TraceMiddleware(std::vector<SkipperFunc> skippers) {
  auto shared = std::make_shared<const std::vector<SkipperFunc>>(std::move(skippers));
  // A skipped request goes straight on, without a coroutine of its own.
  return [shared](router::Context& c) {
    return SkipHandler(c, *shared) ? c.Next() : Trace(c);
  };
}

}  // namespace svc::middleware
