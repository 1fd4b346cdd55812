#include "service/base/contextx/context.h"

#include <string>

namespace svc::contextx {
namespace {
const char trace_id_key = 0;  // the library-wide trace id binding
}  // namespace

Context Context::With(Key key, std::any value) const {
  return Context(std::make_shared<const Binding>(Binding{top_, key, std::move(value)}));
}

const std::any* Context::Find(Key key) const {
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

}  // namespace svc::contextx
