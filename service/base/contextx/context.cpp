/*
 * Stores bindings as a linked list that grows at the front, so derived contexts share their
 * parent's chain. Lookups walk from the newest binding to the oldest, and the trace id and
 * deadline helpers are built on the same With and Value.
 */
#include "service/base/contextx/context.h"

#include <algorithm>
#include <string>

namespace svc::contextx {
namespace {
// Only the addresses of these two objects matter; their equal values play no part.
const char trace_id_key = 0;  // the library-wide trace id binding
const char deadline_key = 0;  // the library-wide deadline binding
}  // namespace

Context Context::With(Key key, std::any value) const {
  return Context(std::make_shared<const Binding>(Binding{top_, key, std::move(value)}));
}

const std::any* Context::Find(Key key) const {
  // Raw pointers suffice because top_ owns the first binding and each binding owns its parent. The
  // first match wins, so a newer binding hides an older one.
  for (const Binding* binding = top_.get(); binding != nullptr; binding = binding->parent.get()) {
    if (binding->key == key) return &binding->value;
  }
  return nullptr;
}

Context NewTraceID(const Context& ctx, std::string trace_id) {
  return ctx.With(&trace_id_key, std::move(trace_id));
}

std::string FromTraceID(const Context& ctx) {
  const std::string* id = ctx.Value<std::string>(&trace_id_key);
  return id == nullptr ? std::string() : *id;
}

Context WithDeadline(const Context& ctx, std::chrono::steady_clock::time_point deadline) {
  // Binding the earlier one keeps DeadlineOf a single lookup of the nearest binding.
  if (std::optional<std::chrono::steady_clock::time_point> inherited = DeadlineOf(ctx)) {
    deadline = std::min(deadline, *inherited);
  }
  return ctx.With(&deadline_key, deadline);
}

std::optional<std::chrono::steady_clock::time_point> DeadlineOf(const Context& ctx) {
  const auto* deadline = ctx.Value<std::chrono::steady_clock::time_point>(&deadline_key);
  if (deadline == nullptr) return std::nullopt;
  return *deadline;
}

}  // namespace svc::contextx
