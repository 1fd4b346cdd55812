// Skippers decide per request whether a handler of the chain leaves the request alone. Skippers
// are immutable after construction and may be shared by any number of concurrent requests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/web/router/context.h"

namespace svc::middleware {

// True means: the handler skips its own work for this request.
using SkipperFunc = std::function<bool(const router::Context&)>;

// A skipper that keeps (answers false for) requests whose URL path starts with one of the
// prefixes, compared byte for byte; every other request is skipped. No prefixes: skip all.
[[nodiscard]] SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);

// True at the first skipper that answers true; false when none does or there are none.
[[nodiscard]] bool SkipHandler(const router::Context& c, const std::vector<SkipperFunc>& skippers);

}  // namespace svc::middleware
