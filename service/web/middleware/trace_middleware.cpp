#include "service/web/middleware/trace_middleware.h"

#include <memory>
#include <string>

#include "service/base/contextx/context.h"
#include "service/logger/logger.h"
#include "service/web/middleware/trace_id.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;

net::awaitable<void> Trace(std::shared_ptr<const std::vector<SkipperFunc>> skippers,
                           router::Context& c) {
  if (SkipHandler(c, *skippers)) {
    co_await c.Next();
    co_return;
  }
  std::string id(c.GetHeader("X-Request-Id"));
  if (id.empty()) id = middleware::NewTraceID();

  contextx::Context ctx = contextx::NewTraceID(c.Ctx(), id);
  c.SetCtx(logger::NewTraceIDContext(ctx, id));
  c.SetHeader("X-Trace-Id", id);
  co_await c.Next();
}

}  // namespace

router::Handler TraceMiddleware(std::vector<SkipperFunc> skippers) {
  auto shared = std::make_shared<const std::vector<SkipperFunc>>(std::move(skippers));
  return [shared](router::Context& c) { return Trace(shared, c); };
}

}  // namespace svc::middleware
