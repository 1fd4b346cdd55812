// How the store's operations honour the deadline of their context (contextx::WithDeadline): an
// operation whose deadline has passed fails with contextx::kDeadlineExceeded before it borrows a
// driver client; commands that take a server-side time limit are sent maxTimeMS, the milliseconds
// left. Without a deadline nothing is limited. Pure functions of the context and the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "service/base/contextx/context.h"
#include "service/base/errors/result.h"

namespace svc::store::detail {

// The server-side time limit of an operation of ctx at time now: nothing without a deadline,
// otherwise the whole milliseconds left, at least 1. The error kDeadlineExceeded when the
// deadline is not after now.
[[nodiscard]] errors::Result<std::optional<std::int64_t>> MaxTimeMS(
    const contextx::Context& ctx,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The error kDeadlineExceeded when the deadline of ctx has passed; null otherwise.
[[nodiscard]] errors::Error DeadlineError(const contextx::Context& ctx);

}  // namespace svc::store::detail
