// RecoveryMiddleware contains a C++ exception that escapes the rest of the chain: it logs
// "[panic]: <what>" at error level with the stack of the throw site (field "stack", see stack.h)
// and answers ErrInternalServer through ResError. An answer already begun keeps its status and
// the error body follows the bytes sent, but the answer is abandoned (never completed, see
// ResponseWriter::Abandon) and the fault's text is stored under kResErrorKey for the request log.
// Only exceptions are contained (no signal handlers); the handler keeps no state.
#pragma once

#include "service/web/router/context.h"

namespace svc::middleware {

[[nodiscard]] router::Handler RecoveryMiddleware();

}  // namespace svc::middleware
