// The request-handling engine: route groups, routes (a fixed path, or one ending in a "*name"
// wildcard), engine-wide handlers that run before every route and before the not-found handler,
// the trailing-slash redirect (301 for GET, 307 otherwise; no engine-wide handler runs), no
// fixed-path repair and no method-not-allowed (the not-found chain runs with the status preset
// to 404). Built once on one thread, then read-only while serving.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "service/web/router/context.h"

namespace svc::router {

class Engine;

class RouterGroup {
 public:
  RouterGroup(Engine& engine, std::string base_path, HandlersChain handlers);
  // A group below this one; its handlers run after this group's.
  [[nodiscard]] RouterGroup Group(std::string_view relative_path, HandlersChain handlers = {});
  void Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers);
  void GET(std::string_view relative_path, Handler handler);
  void POST(std::string_view relative_path, Handler handler);

 private:
  Engine& engine_;
  std::string base_path_;
  HandlersChain handlers_;
};

class Engine {
 public:
  // debug_out receives one line per registered route when not null (debug mode).
  explicit Engine(std::ostream* debug_out = nullptr);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends engine-wide handlers and rebuilds the not-found chain.
  void Use(Handler handler);
  // Sets the not-found handler (after the engine-wide handlers).
  void NoRoute(Handler handler);
  [[nodiscard]] RouterGroup Group(std::string_view relative_path, HandlersChain handlers = {});
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);
  void GET(std::string_view path, Handler handler);

  // Runs one request through the matching chain. Exceptions that escape every handler propagate.
  net::awaitable<void> Serve(Context& c) const;

 private:
  // The request when no route matched it.
  net::awaitable<void> ServeNoRoute(Context& c) const;

  struct Impl;
  std::shared_ptr<Impl> impl_;
  friend class RouterGroup;
};

}  // namespace svc::router
