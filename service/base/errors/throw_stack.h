// The call stack of the place where an exception was thrown. Every C++ throw in the process
// (also those inside the standard library) passes through this module's __cxa_throw, which
// records the raw return addresses in a per-thread slot before the unwinding starts; the catch
// block takes them. Cheap at the throw (a few microseconds); nothing is resolved there.
// Neither `throw;` nor std::rethrow_exception records anything: they keep the original frames.
#pragma once

#include <vector>

namespace svc::errors {

// Call inside a catch block, on the thread that runs it, before anything can throw again. The
// frames (innermost first, starting at the function that threw) recorded for the exception being
// handled when it was thrown on this thread; otherwise (thrown on another thread, or never
// thrown through __cxa_throw) the frames of the caller of ThrowFrames.
[[nodiscard]] std::vector<void*> ThrowFrames();

}  // namespace svc::errors
