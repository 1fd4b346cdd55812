// The one way this program ends without unwinding: when something it started may still be
// running on another thread (a refresh pass blocked in the database, a request handler stuck in
// its thread, the loop of a start-up that failed half-way), running static destructors under it
// would be unsafe, so the process ends at once. Library code never ends the process; it returns
// or reports errors and the app decides here.
#pragma once

#include <string_view>

namespace app {

// Writes `text` (when not empty) and a line feed to the standard error stream, flushes both
// standard streams and ends the process with `status`, running no destructor and no clean-up.
[[noreturn]] void EndProcess(int status, std::string_view text = {});

}  // namespace app
