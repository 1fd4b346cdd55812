#include "service/errors/symbolize.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace svc::errors {
namespace {

void IgnoreError(void*, const char*, int) {}

// Built once; libbacktrace keeps it for the life of the process and, created "threaded", lets
// every thread read it at once.
backtrace_state* State() {
  static std::once_flag once;
  static backtrace_state* state = nullptr;
  std::call_once(once, [] {
    state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  });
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

}  // namespace

CodeLocation Symbolize(const void* pc) {
  CodeLocation location;
  backtrace_state* state = State();
  if (state == nullptr || pc == nullptr) return location;
  const auto address = reinterpret_cast<std::uintptr_t>(pc);
  backtrace_pcinfo(state, address, TakeLocation, IgnoreError, &location);
  if (location.file.empty()) location.line = 0;
  // The symbol table gives the full (mangled) name of the function the code sits in.
  CodeLocation symbol;
  backtrace_syminfo(state, address, TakeSymbol, IgnoreError, &symbol);
  if (!symbol.function.empty()) location.function = std::move(symbol.function);
  if (!location.function.empty()) location.function = Demangle(location.function.c_str());
  return location;
}

}  // namespace svc::errors
