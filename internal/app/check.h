// The configuration check (nimbrel -t): the configuration found, parsed and decoded as start-up
// does it, then, in start-up's order, the log settings, the refresh width, the database address,
// the run mode, CORS and metrics settings and the TLS files checked as start-up would use them,
// without applying the log settings, connecting to the database or listening anywhere.
#pragma once

#include <vector>

#include "internal/app/options.h"
#include "service/base/errors/error.h"

namespace app {

// Null when start-up would accept the configuration. A configuration that cannot be loaded ends
// the process with status 1 and start-up's fatal line; TLS files the listener could not use end
// it with status 1 and the listener's error text on standard error, as start-up does; the other
// refusals are returned.
[[nodiscard]] svc::errors::Error CheckConfig(const std::vector<Option>& opts);

}  // namespace app
