// The request handler of the node query: rewrites the caller's query (bll/b_query.h) and
// forwards the request to the core service, whose answer is the whole answer; an error before
// anything was forwarded is answered through the uniform error answer. Immutable after
// construction; serves any number of requests at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/base/errors/result.h"
#include "service/web/client/transport.h"
#include "service/web/client/url.h"
#include "service/web/router/context.h"

namespace app::api {

class Proxy {
 public:
  // core_address: the core service's base address (its scheme, host and port are used);
  // transport: the pooled client transport the forwards go through.
  // The address is parsed once, here; when it does not parse, every query is answered with the
  // URL parser's error.
  Proxy(std::string core_address, std::shared_ptr<svc::client::Transport> transport)
      : CoreAddress(std::move(core_address)),
        Transport(std::move(transport)),
        core_(svc::client::ParseURL(CoreAddress)) {}

  // GET /core/node: the forwarded answer is the whole answer; an error is answered by ResError.
  svc::router::net::awaitable<void> Query(svc::router::Context& c) const;

  const std::string CoreAddress;
  const std::shared_ptr<svc::client::Transport> Transport;
  // When set, told about every forward: its duration in seconds and whether the core service
  // failed it (no answer, or an answer that broke off).
  std::function<void(double seconds, bool failed)> ObserveForward;

 private:
  const svc::errors::Result<svc::client::URL> core_;
};

// Null when node queries can be forwarded to `core_address`: an http or https URL with a host.
// Otherwise the reason every forward would fail (502): "CoreAddress \"localhost:8081\" is not
// an http(s) URL: unsupported protocol scheme \"localhost\"", or the URL parser's error.
[[nodiscard]] svc::errors::Error CheckCoreAddress(std::string_view core_address);

// Where a node query goes: the scheme and host of the core service's address, the path
// "/core/node" and the single parameter query holding text in the URL form encoding.
[[nodiscard]] svc::client::URL NodeQueryTarget(const svc::client::URL& core, std::string_view text);

}  // namespace app::api
