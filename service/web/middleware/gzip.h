// Response compression: GzipMiddleware answers with gzip (level 9) unless the request rules it
// out (no "gzip" in Accept-Encoding, "Upgrade" in Connection, "text/event-stream" in the
// request's Content-Type, an excluded path extension, an excluded path prefix). When it
// compresses it sets "Content-Encoding: gzip" and "Vary: Accept-Encoding" before the rest of the
// chain, installs a compressing ResponseWriter for the rest of the chain (dropping any
// Content-Length when the head is committed; Flush emits everything written so far) and ends
// the gzip stream after the chain. The writer's Size counts compressed bytes. If the rest of
// the chain throws before anything was sent, "Content-Encoding" is removed again so that the
// error answer written by an earlier handler goes out readable. Thread-safe: the handler keeps
// only its immutable settings; compressors are reused per thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/web/router/context.h"

namespace svc::middleware {

// The extension of the last path segment: from its last "." to the end, dot included; empty
// when the segment has no ".".
[[nodiscard]] std::string_view PathExtension(std::string_view path);

// True when the request may get a compressed answer under the given exclusions.
[[nodiscard]] bool ShouldCompress(const router::Context& c,
                                  const std::vector<std::string>& excluded_extensions,
                                  const std::vector<std::string>& excluded_paths);

// The handler; an absent list excludes nothing.
[[nodiscard]] router::Handler GzipMiddleware(const config::GZIP& settings);

}  // namespace svc::middleware
