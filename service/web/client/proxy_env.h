// The outbound proxy that the process environment asks for: HTTP_PROXY (or http_proxy) for http
// targets, HTTPS_PROXY (or https_proxy) for https targets, except the hosts that NO_PROXY (or
// no_proxy) lists and loopback targets. Only proxies reached over plain HTTP are supported (an
// https or socks5 proxy is an error). Pure functions over a settings record, read once per
// process by ProxySettingsFromEnvironment; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "service/base/errors/result.h"
#include "service/web/client/url.h"

namespace svc::client {

struct ProxySettings {
  std::string http_proxy;   // proxy for http targets; empty: none
  std::string https_proxy;  // proxy for https targets (tunnelled with CONNECT); empty: none
  std::string no_proxy;     // comma-separated exceptions: "*", host names, ".domain", IPs, CIDRs,
                            // each optionally with ":port"
};

// The environment's settings, read on the first call (later calls return the same record).
[[nodiscard]] const ProxySettings& ProxySettingsFromEnvironment();

// The proxy for a request to target (scheme http or https). A proxy address without a scheme is
// read as http://address. Errors: "invalid proxy address \"x\": ..." and
// "proxy: unsupported proxy scheme \"s\"".
// Nothing means: connect directly.
[[nodiscard]] errors::Result<std::optional<URL>> ProxyForURL(const ProxySettings& settings,
                                                             const URL& target);

}  // namespace svc::client
