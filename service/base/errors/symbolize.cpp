#include "service/base/errors/symbolize.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace svc::errors {
namespace {

void IgnoreError(void*, const char*, int) {}

// The process's one resolver state. libbacktrace reads debug information lazily (the symbol
// table, then each compilation unit's line table on its first lookup) and keeps it; threads
// that looked up at once would each read, and keep, a copy. So lookups take turns.
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}

// Call with StateLock held.
backtrace_state* State() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/0, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled != nullptr ? std::string(demangled.get()) : std::string(name);
}

// Called once per inlined level, innermost first: the last call describes the outermost one.
// (The debug information often names a function without its scopes: it is only the fallback.)
int TakeLocation(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& out = *static_cast<CodeLocation*>(data);
  if (file != nullptr) out.file = file;
  if (function != nullptr) out.function = function;
  out.line = line;
  return 0;
}

void TakeSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name != nullptr) static_cast<CodeLocation*>(data)->function = name;
}

// The location with the raw (mangled) symbol name.
CodeLocation Lookup(const void* pc) {
  CodeLocation location;
  if (pc == nullptr) return location;
  std::lock_guard lock(StateLock());
  backtrace_state* state = State();
  if (state == nullptr) return location;
  const auto address = reinterpret_cast<std::uintptr_t>(pc);
  backtrace_pcinfo(state, address, TakeLocation, IgnoreError, &location);
  if (location.file.empty()) location.line = 0;
  // The symbol table gives the full (mangled) name of the function the code sits in.
  CodeLocation symbol;
  backtrace_syminfo(state, address, TakeSymbol, IgnoreError, &symbol);
  if (!symbol.function.empty()) location.function = std::move(symbol.function);
  return location;
}

}  // namespace

CodeLocation Symbolize(const void* pc) {
  CodeLocation location = Lookup(pc);
  if (!location.function.empty()) location.function = Demangle(location.function.c_str());
  return location;
}

}  // namespace svc::errors
