// The context bindings the logger reads: each kind of value has a key object of its own type,
// private to this file, so no other module can bind or read it by accident.
#include "service/logger/bindings.h"

#include "service/logger/logger.h"

namespace svc::logger {
namespace {

struct TraceIDKey {};
struct UserIDKey {};
struct TagKey {};
struct StackKey {};
const TraceIDKey traceIDKey{};
const UserIDKey userIDKey{};
const TagKey tagKey{};
const StackKey stackKey{};

std::string TextAt(const contextx::Context& ctx, contextx::Key key) {
  const std::string* text = ctx.Value<std::string>(key);
  return text == nullptr ? std::string() : *text;
}

}  // namespace

const std::string* BoundTraceID(const contextx::Context& ctx) {
  return ctx.Value<std::string>(&traceIDKey);
}

const std::string* BoundUserID(const contextx::Context& ctx) {
  return ctx.Value<std::string>(&userIDKey);
}

contextx::Context NewTraceIDContext(const contextx::Context& ctx, std::string id) {
  return ctx.With(&traceIDKey, std::move(id));
}

std::string FromTraceIDContext(const contextx::Context& ctx) { return TextAt(ctx, &traceIDKey); }

contextx::Context NewUserIDContext(const contextx::Context& ctx, std::string id) {
  return ctx.With(&userIDKey, std::move(id));
}

std::string FromUserIDContext(const contextx::Context& ctx) { return TextAt(ctx, &userIDKey); }

contextx::Context NewTagContext(const contextx::Context& ctx, std::string tag) {
  return ctx.With(&tagKey, std::move(tag));
}

std::string FromTagContext(const contextx::Context& ctx) { return TextAt(ctx, &tagKey); }

contextx::Context NewStackContext(const contextx::Context& ctx, errors::Error err) {
  return ctx.With(&stackKey, std::move(err));
}

errors::Error FromStackContext(const contextx::Context& ctx) {
  const errors::Error* err = ctx.Value<errors::Error>(&stackKey);
  return err == nullptr ? nullptr : *err;
}

}  // namespace svc::logger
