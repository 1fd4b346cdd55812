// Test-only: one request run through a handler chain against the router's ResponseRecorder (the
// server's commit rules, in memory), plus a capture of the shared logger's lines.
// Not thread-safe; one Exchange per thread.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/logger/logger.h"
#include "service/web/router/context.h"
#include "service/web/router/response_recorder.h"
#include "service/web/router/string_view.h"

namespace svc::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;

// One request: build it, add handlers, Run, then inspect writer and context.
class Exchange {
 public:
  explicit Exchange(std::string method = "GET", std::string target = "/core/node",
                    std::string peer_ip = "10.0.0.7")
      : peer_ip_(std::move(peer_ip)) {
    request.method_string(method);
    request.target(target);
    request.version(11);
  }

  Exchange& Header(std::string_view name, std::string_view value) {
    request.insert(router::ToBeast(name), router::ToBeast(value));
    return *this;
  }

  // Runs the chain to its end like the engine does; an exception that escapes is rethrown.
  router::Context& Run() {
    context = std::make_unique<router::Context>(request, writer, peer_ip_);
    if (before_run) before_run(*context);
    context->Reset(&chain, "", {});
    net::io_context io;
    std::exception_ptr escaped;
    net::co_spawn(io, RunChain(*context), [&escaped](std::exception_ptr e) { escaped = e; });
    io.run();
    if (escaped) std::rethrow_exception(escaped);
    return *context;
  }

  [[nodiscard]] std::string SentHeader(std::string_view name) const {
    const http::fields& sent = writer.SentHeader();
    auto it = sent.find(router::ToBeast(name));
    return it == sent.end() ? std::string() : std::string(router::ToStd(it->value()));
  }

  router::Request request;
  router::ResponseRecorder writer;
  router::HandlersChain chain;
  std::function<void(router::Context&)> before_run;  // e.g. store keys before the chain runs
  std::unique_ptr<router::Context> context;

 private:
  // The chain, then the commit that the server makes when the chain ends.
  static net::awaitable<void> RunChain(router::Context& c) {
    co_await c.Next();
    if (!c.Writer().Written()) co_await c.Writer().WriteHeaderNow();
  }

  std::string peer_ip_;
};

// A handler that stores `value` under `key` and passes the request on.
inline router::Handler StoreHandler(std::string key, std::any value) {
  return [key = std::move(key), value = std::move(value)](router::Context& c) {
    c.Set(key, value);
    return c.Next();
  };
}

// Captures the shared logger's lines (JSON layout) for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(int level = logger::kInfo)
      : output_(std::make_shared<logger::StringOutput>()) {
    logger::SetFormatter("json");
    logger::SetLevel(level);
    logger::SetOutput(output_);
  }
  ~LogCapture() {
    logger::SetOutput(logger::Stderr());
    logger::SetFormatter("text");
    logger::SetLevel(logger::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far, parsed.
  [[nodiscard]] std::vector<nlohmann::json> Lines() const {
    const std::string contents = output_->contents();
    std::vector<nlohmann::json> out;
    std::size_t from = 0;
    for (std::size_t at; (at = contents.find('\n', from)) != std::string::npos; from = at + 1) {
      out.push_back(nlohmann::json::parse(contents.substr(from, at - from)));
    }
    return out;
  }
  // The lines whose "msg" starts with prefix.
  [[nodiscard]] std::vector<nlohmann::json> LinesStartingWith(std::string_view prefix) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& line : Lines()) {
      if (line.value("msg", std::string()).starts_with(prefix)) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::shared_ptr<logger::StringOutput> output_;
};

}  // namespace svc::testing
