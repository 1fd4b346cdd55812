// An immutable chain of key-value bindings handed down a call (one per request or task).
// Deriving a context never changes its parent; a Context is cheap to copy and safe to share
// between threads. Keys are addresses of objects private to the module that binds them, so no
// other module can read or bind them by accident. The library binds two things of its own: a
// trace id and a deadline (the steady-clock time by which the call's work should be over; work
// that honours it fails with kDeadlineExceeded once it has passed).
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace svc::contextx {

// The identity of a binding: the address of a private object of the binding module.
using Key = const void*;

class Context {
 public:
  // The empty (background) context.
  Context() = default;

  // A context that binds key to value on top of this one.
  [[nodiscard]] Context With(Key key, std::any value) const;

  // The value bound to key nearest to this context, or nullptr when nothing is bound.
  [[nodiscard]] const std::any* Find(Key key) const;

  // The value bound to key when it holds a T; nullptr when nothing or another kind is bound.
  template <class T>
  [[nodiscard]] const T* Value(Key key) const {
    const std::any* value = Find(key);
    return value == nullptr ? nullptr : std::any_cast<T>(value);
  }

 private:
  struct Binding {
    std::shared_ptr<const Binding> parent;
    Key key;
    std::any value;
  };
  explicit Context(std::shared_ptr<const Binding> top) : top_(std::move(top)) {}

  std::shared_ptr<const Binding> top_;
};

// A copy of ctx that also binds the trace id under this module's own key.
[[nodiscard]] Context NewTraceID(const Context& ctx, std::string trace_id);

// The trace id bound by NewTraceID; empty when none is bound.
[[nodiscard]] std::string FromTraceID(const Context& ctx);

// The error text of work refused or ended because the deadline of its context has passed.
inline constexpr char kDeadlineExceeded[] = "context deadline exceeded";

// A copy of ctx whose deadline is the earlier of deadline and ctx's own: a derived context may
// shorten the time its parent allows, never extend it.
[[nodiscard]] Context WithDeadline(const Context& ctx,
                                   std::chrono::steady_clock::time_point deadline);

// The deadline of ctx (the one WithDeadline bound nearest to it); nothing when none is bound.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> DeadlineOf(const Context& ctx);

}  // namespace svc::contextx
