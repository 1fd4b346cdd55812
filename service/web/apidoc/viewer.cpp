/*
 * Turns a request's target into one of the viewer's files and writes the complete answer.
 * ViewerHandler binds the instance name, Serve picks the source of the body, and Answer sends
 * headers, status and body in that order.
 */
#include "service/web/apidoc/viewer.h"

#include <optional>
#include <string_view>

#include "service/web/apidoc/files.h"
#include "service/web/apidoc/index_page.h"
#include "service/web/apidoc/registry.h"

namespace svc::apidoc {
namespace {

router::net::awaitable<void> Answer(router::Context& c, int status, std::string_view content_type,
                                    std::string_view body) {
  c.SetHeader("Content-Type", content_type);
  c.SetHeader("Content-Length", std::to_string(body.size()));
  c.Writer().WriteHeader(status);
  co_await c.Writer().Write(body);
}

router::net::awaitable<void> Serve(router::Context& c, const std::string& instance_name) {
  const std::optional<std::string_view> name = MatchFile(c.RawURL());
  if (!name) {
    co_await Answer(c, 404, "text/plain; charset=utf-8", "Not Found");
    co_return;
  }
  if (*name == kDocument) {
    const Doc* doc = Lookup(instance_name);
    std::optional<errors::Result<std::string>> text;
    if (doc != nullptr) text.emplace(doc->ReadDoc());
    // An unregistered document and one that failed to render both end here, before any header is
    // set.
    if (!text || !*text) {
      c.AbortWithStatus(500);
      co_return;
    }
    co_await Answer(c, 200, ContentType(*name), text->value());
    co_return;
  }
  const std::optional<std::string_view> body =
      *name == kIndexPage ? IndexPage() : StaticFile(*name);
  co_await Answer(c, 200, ContentType(*name), body.value_or(""));
}

}  // namespace

router::Handler ViewerHandler(std::string instance_name) {
  return [instance_name = std::move(instance_name)](router::Context& c) {
    // The coroutine refers to the name held in this closure, so the handler must outlive the
    // answer it started.
    return Serve(c, instance_name);
  };
}

}  // namespace svc::apidoc
