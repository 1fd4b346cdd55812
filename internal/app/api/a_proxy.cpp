#include "internal/app/api/a_proxy.h"

#include <any>
#include <chrono>

#include "internal/app/bll/b_query.h"
#include "service/base/format/format.h"
#include "service/web/proxy/reverse_proxy.h"
#include "service/web/response/response.h"

namespace app::api {

svc::errors::Error CheckCoreAddress(std::string_view core_address) {
  const svc::errors::Result<svc::client::URL> core = svc::client::ParseURL(core_address);
  std::string why;
  if (!core) {
    why = core.error()->Error();
  } else if (core->scheme != "http" && core->scheme != "https") {
    why = "unsupported protocol scheme " + svc::format::Quote(core->scheme);
  } else if (core->host.empty()) {
    why = "http: no Host in request URL";
  } else {
    return nullptr;
  }
  return svc::errors::Plain("CoreAddress " + svc::format::Quote(core_address) +
                            " is not an http(s) URL: " + why);
}

svc::client::URL NodeQueryTarget(const svc::client::URL& core, std::string_view text) {
  svc::client::URL target;
  target.scheme = core.scheme;
  target.host = core.host;
  target.path = "/core/node";
  target.raw_query = "query=" + svc::client::QueryEscape(text);
  return target;
}

svc::router::net::awaitable<void> Proxy::Query(svc::router::Context& c) const {
  // An absent parameter, an empty one and one that is not valid URL encoding are all empty.
  svc::errors::Result<std::string> query = bll::RewriteQuery(c.Query("query"));
  if (!query) {
    co_await svc::response::ResError(c, query.error());
    co_return;
  }
  if (!core_) {
    co_await svc::response::ResError(c, core_.error());
    co_return;
  }
  // A fresh proxy per request over the shared pooled transport. (A named object: g++ 12.2
  // mishandles a coroutine member called on a temporary inside co_await.)
  svc::proxy::ReverseProxy proxy(NodeQueryTarget(core_.value(), query.value()), *Transport);
  if (!ObserveForward) {
    co_await proxy.ServeHTTP(c);
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto observe = [&] {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const std::any* failed = c.Get(svc::proxy::kUpstreamFailedKey);
    ObserveForward(took.count(), failed != nullptr && std::any_cast<bool>(failed) != nullptr);
  };
  try {
    co_await proxy.ServeHTTP(c);
  } catch (...) {
    observe();
    throw;
  }
  observe();
}

}  // namespace app::api
