#include "service/web/middleware/logger_middleware.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/web/middleware/access_line.h"
#include "service/web/middleware/header_text.h"
#include "service/web/response/response.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;

struct Settings {
  std::vector<SkipperFunc> skippers;
  std::int64_t max_logger_length;
};

net::awaitable<void> LogRequest(std::shared_ptr<const Settings> settings, router::Context& c) {
  AccessLineStart before{c.Path(), c.Ctx(), std::chrono::steady_clock::now(), std::nullopt};
  const std::string_view method = c.Method();
  if (method == "POST" || method == "PUT") {
    if (ParseMediaType(c.GetHeader("Content-Type")) != "multipart/form-data") {
      if (const std::string* body =
              StoredBody(c, response::kReqBodyKey, settings->max_logger_length)) {
        before.request_body = *body;
      }
    }
  }
  co_await c.Next();
  // The line is written by a plain function: its locals stay on the stack, and this frame keeps
  // only what crosses the wait.
  WriteAccessLine(c, before, settings->max_logger_length);
}

}  // namespace

router::Handler LoggerMiddleware(const config::HTTP& http, std::vector<SkipperFunc> skippers) {
  auto settings = std::make_shared<const Settings>(
      Settings{std::move(skippers), static_cast<std::int64_t>(http.MaxLoggerLength)});
  // A skipped request goes straight on, without a coroutine of its own.
  return [settings](router::Context& c) {
    return SkipHandler(c, settings->skippers) ? c.Next() : LogRequest(settings, c);
  };
}

}  // namespace svc::middleware
