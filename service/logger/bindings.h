// Views of the context bindings the logger reads, for the logger's own use: the bound value, or
// null when nothing (or no text) is bound. They are valid as long as the context is.
#pragma once

#include <string>

#include "service/base/contextx/context.h"

namespace svc::logger {

[[nodiscard]] const std::string* BoundTraceID(const contextx::Context& ctx);
[[nodiscard]] const std::string* BoundUserID(const contextx::Context& ctx);

}  // namespace svc::logger
