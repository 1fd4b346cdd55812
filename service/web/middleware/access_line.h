// The access-log line of a request the chain has answered: one info-level line tagged
// "__request__" with the request line, the header fields (credentials masked), the answer's
// status and size, the bodies stored within a length limit, the user id and the elapsed
// milliseconds. A plain function of the request's context: it writes nothing when the info level
// is off, and never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/base/contextx/context.h"
#include "service/web/router/context.h"

namespace svc::middleware {

// What replaces each value of the credential headers in the "header" field.
inline constexpr std::string_view kMaskedValue = "******";

// What the line needs from before the rest of the chain ran.
struct AccessLineStart {
  std::string path;
  contextx::Context ctx;  // the bindings as they were then (a later handler may bind more)
  std::chrono::steady_clock::time_point start;
  std::optional<std::string> request_body;  // a body the chain stores for the log wins over it
};

// Writes the line of the request of `c`, whose answer is done. A body (the request's, the one
// stored for the log, the answer's) is logged when its length in bytes is at most
// `max_body_length`.
void WriteAccessLine(router::Context& c, const AccessLineStart& start,
                     std::int64_t max_body_length);

// The body stored in `c` under `key` when it is a string of at most `limit` bytes, else null.
[[nodiscard]] const std::string* StoredBody(const router::Context& c, const char* key,
                                            std::int64_t limit);

}  // namespace svc::middleware
