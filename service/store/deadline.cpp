#include "service/store/deadline.h"

#include <algorithm>

namespace svc::store::detail {

errors::Result<std::optional<std::int64_t>> MaxTimeMS(const contextx::Context& ctx,
                                                      std::chrono::steady_clock::time_point now) {
  const std::optional<std::chrono::steady_clock::time_point> deadline = contextx::DeadlineOf(ctx);
  if (!deadline) return std::optional<std::int64_t>();
  if (*deadline <= now) return errors::Plain(contextx::kDeadlineExceeded);
  // Rounded down, so that the server gives up no later than the deadline; but 0 would mean
  // "no limit" to the server, so less than a millisecond left still sends 1.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
  return std::optional<std::int64_t>(std::max<std::int64_t>(left.count(), 1));
}

errors::Error DeadlineError(const contextx::Context& ctx) {
  errors::Result<std::optional<std::int64_t>> left = MaxTimeMS(ctx);
  return left ? nullptr : left.error();
}

}  // namespace svc::store::detail
