// Cross-origin request handling. CORSMiddleware checks the settings once and builds a handler
// that keeps them read-only (safe for concurrent requests). Per request: no Origin, or the
// request's own origin, passes unchanged; a disallowed origin gets 403 with an empty body and the
// chain stops; an allowed OPTIONS request gets the preflight headers and 204 and the chain stops;
// any other allowed request gets the normal headers and passes on.
#pragma once

#include "service/base/errors/result.h"
#include "service/config/config.h"
#include "service/web/router/context.h"

namespace svc::middleware {

// Refuses settings without any allowed origin, and origins that are neither "*" nor begin with
// "http://" or "https://" (an origin holding "*" is not checked). The entry "*" allows every
// origin. Method and header lists are trimmed, lower-cased and freed of duplicates, then sent as
// upper-case methods and canonical header names joined by ","; Max-Age only when above 0. The
// preflight answer for specific origins carries one "Vary" value:
// "Origin, Access-Control-Request-Method, Access-Control-Request-Headers".
[[nodiscard]] errors::Result<router::Handler> CORSMiddleware(const config::CORS& settings);

}  // namespace svc::middleware
