// Applies the log settings of the configuration to the shared logger: level, layout and output,
// with a time-rotated file for "file" output. Called once at start-up on the main thread; not
// thread-safe against concurrent set-up. A writer that cannot be built is returned as the error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/base/errors/result.h"
#include "service/config/config.h"
#include "service/logger/rotate_writer.h"

namespace svc::logger {

// Level and layout are always applied; the output changes only for the exact values "stdout",
// "stderr" and "file" (with a non-empty OutputFile). On error the output is left as it was.
// Turns batching on (logger.h); the product is the clean-up, which writes out what waits and
// turns batching off (the log file stays open).
[[nodiscard]] errors::Result<errors::Cleanup> NewLogger(const config::Log& c);

// The error NewLogger would return for c, applying nothing (the rotated file is opened at its
// first line, so nothing is opened here either).
[[nodiscard]] errors::Error CheckLogger(const config::Log& c);

// The settings of c that NewLogger takes without complaint but ignores, or does not take as
// written, as warning texts (none for a Log it applies as meant): an Output that is none of the
// exact "stdout", "stderr", "file" (the log stays on standard error), "file" without an
// OutputFile (the same), a Format that is neither "json" nor "text" (the text layout), a Level
// outside 0-6 (above 6 logs as 6, below 0 writes nothing).
[[nodiscard]] std::vector<std::string> IgnoredLogSettings(const config::Log& c);

// The rotated writer's settings for c: OutputFile + ".%Y%m%d%H%M", the link at OutputFile, the
// minutes of MaxAge and RotationTime in seconds, RotationSize and RotationCount as they are.
[[nodiscard]] RotateOptions RotateOptionsFor(const config::Log& c);

}  // namespace svc::logger
