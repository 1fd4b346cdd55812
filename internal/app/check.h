// The configuration check (nimbrel -t): the configuration found, parsed and decoded as start-up
// does it, then, in start-up's order, the log settings, the refresh width, the database address,
// the run mode, CORS and metrics settings, the listen address and the TLS files checked as
// start-up would use them, without applying the log settings or listening anywhere; then the core
// service's address, which start-up takes but every node query would fail on. Besides, it warns
// about what start-up takes but ignores: keys that no field reads, values a setting does not take
// as written, and a Refresh.Batch above what the database's server takes (the only question it
// asks the database).
#pragma once

#include <vector>

#include "internal/app/options.h"
#include "service/base/contextx/context.h"
#include "service/base/errors/error.h"

namespace app {

// Null when start-up would accept the configuration and node queries can be forwarded; the
// warnings are logged through ctx meanwhile (level warning; a Batch that could not be checked,
// info). A configuration that cannot be loaded ends the process with status 1 and start-up's
// fatal line; a listen address or TLS files the listener could not use end it with status 1 and
// the listener's error text on standard error, as start-up does; the other refusals are returned.
[[nodiscard]] svc::errors::Error CheckConfig(const svc::contextx::Context& ctx,
                                             const std::vector<Option>& opts);

}  // namespace app
