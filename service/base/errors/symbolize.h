// Names, source files and lines of code addresses, from the debug information of the executable
// and its shared libraries. One resolver state serves the whole process: built on the first call,
// it reads the debug information it needs as lookups reach it (tens of MiB for a -g build) and
// keeps it; lookups take turns on it, so no thread ever reads a second copy, and a fault on a new
// thread costs no more memory than one on an old thread. Thread-safe (lookups are serialised;
// they are rare and take microseconds once warm). Never fails: what cannot be found comes back
// empty (line 0).
#pragma once

#include <string>

namespace svc::errors {

struct CodeLocation {
  std::string function;  // the demangled name of the enclosing function; empty when unknown
  std::string file;      // the source file recorded at build time; empty when unknown
  int line = 0;          // 0 when unknown
};

// The location of the instruction at pc. For a return address taken from a stack, pass the
// address of the call (return address - 1). Where calls were inlined, the outermost function
// (the one the code physically sits in) and the line within it are given.
[[nodiscard]] CodeLocation Symbolize(const void* pc);

}  // namespace svc::errors
