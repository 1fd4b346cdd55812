// LoggerMiddleware writes one info-level access-log line per request it does not skip, after the
// rest of the chain has run: the request line, headers (credentials masked), the answer's status
// and size, bodies within the configured length, the user id, and the elapsed milliseconds.
// It keeps only its skippers and a copy of the HTTP settings; it never fails. An exception that
// escapes the rest of the chain passes through and leaves the request without a line.
#pragma once

#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/web/middleware/access_line.h"
#include "service/web/middleware/skipper.h"
#include "service/web/router/context.h"

namespace svc::middleware {

// `http.MaxLoggerLength` bounds the bodies logged: a body is logged when its length in bytes is
// at most this number (0: only empty bodies).
[[nodiscard]] router::Handler LoggerMiddleware(const config::HTTP& http,
                                               std::vector<SkipperFunc> skippers = {});

}  // namespace svc::middleware
