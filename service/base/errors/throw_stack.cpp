// Interposes the C++ runtime's __cxa_throw: the executable's definition wins over libstdc++'s,
// records the stack and hands over to the real one found with dlsym(RTLD_NEXT). This file must
// not include <cxxabi.h> (it declares __cxa_throw with a signature of its own).
#include "service/base/errors/throw_stack.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace svc::errors {
namespace {

constexpr int kMaxFrames = 64;

// Trivial, so the thread-local slot needs no initialisation guard.
struct ThrowRecord {
  void* object;  // the thrown object, as std::exception_ptr refers to it
  int first;     // the thrower's frame
  int count;
  void* frames[kMaxFrames];
};

thread_local ThrowRecord last_throw;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow RealThrow() {
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

// The thrown object behind the exception being handled. libstdc++'s exception_ptr holds exactly
// the pointer that __cxa_throw received (also after std::rethrow_exception).
void* CurrentExceptionObject() {
  std::exception_ptr current = std::current_exception();
  static_assert(sizeof(current) == sizeof(void*), "exception_ptr is expected to be one pointer");
  void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&current), sizeof object);
  return object;
}

// The index of the frame whose return address is `caller`: the frames before it belong to the
// capturing code (and to a sanitizer's interceptor of backtrace, when there is one).
int FrameOf(void* const* frames, int count, void* caller) {
  for (int i = 0; i < count; ++i) {
    if (frames[i] == caller) return i;
  }
  return count > 1 ? 1 : count;
}

}  // namespace

std::vector<void*> ThrowFrames() {
  ThrowRecord& record = last_throw;
  void* object = CurrentExceptionObject();
  if (object != nullptr && object == record.object) {
    record.object = nullptr;
    return std::vector<void*>(record.frames + record.first, record.frames + record.count);
  }
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  const int first = FrameOf(frames, count, __builtin_return_address(0));
  return std::vector<void*>(frames + first, frames + count);
}

}  // namespace svc::errors

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destructor)(void*)) {
  using svc::errors::last_throw;
  const svc::errors::CxaThrow real = svc::errors::RealThrow();
  if (real == nullptr) std::abort();  // no C++ runtime after us: nothing could throw at all
  last_throw.object = object;
  last_throw.count = backtrace(last_throw.frames, svc::errors::kMaxFrames);
  last_throw.first =
      svc::errors::FrameOf(last_throw.frames, last_throw.count, __builtin_return_address(0));
  real(object, type, destructor);
  __builtin_unreachable();
}
