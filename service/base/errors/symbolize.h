// Names, source files and lines of code addresses, from the symbol tables and debug information
// of the executable and its shared libraries (or their separate debug files). Each new address
// is looked up on its own, reading from the files only what it needs through small buffers (a
// few tens of KiB, freed afterwards): nothing of the debug information is loaded or kept, so the
// first fault of a process costs no more memory than a later one. Answers are kept in a bounded
// cache per address (at most kCachedAddresses), so a stack seen before costs microseconds.
// Thread-safe. Never fails: what cannot be found (or a corrupt or missing debug section) comes
// back empty (line 0).
#pragma once

#include <cstddef>
#include <string>

namespace svc::errors {

struct CodeLocation {
  std::string function;  // the demangled name of the enclosing function; empty when unknown
  std::string file;      // the source file recorded at build time; empty when unknown
  int line = 0;          // 0 when unknown
};

// Addresses whose answers are kept; the oldest is dropped first.
inline constexpr std::size_t kCachedAddresses = 1024;

// The location of the instruction at pc. For a return address taken from a stack, pass the
// address of the call (return address - 1). Where calls were inlined, the outermost function
// (the one the code physically sits in) and the line within it are given. Shared libraries are
// assumed to stay loaded where they are (the cache would outlive an unloaded one).
[[nodiscard]] CodeLocation Symbolize(const void* pc);

}  // namespace svc::errors
