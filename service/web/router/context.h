// The per-request context of the engine: the request, the response writer, the handler chain
// with Next()/Abort(), the request's contextx::Context, path parameters and a key-value store.
// One Context belongs to one request and is used by one coroutine at a time.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/contextx/context.h"
#include "service/web/router/response_writer.h"

namespace svc::router {

using Request = http::request<http::string_body>;

class Context;
// A request handler. The chain's handlers run in order: one that awaits c.Next() runs the rest of
// the chain inside it and regains control when that has finished; one that returns without
// calling Next lets the chain go on with the next handler; c.Abort() stops the chain.
using Handler = std::function<net::awaitable<void>(Context&)>;
using HandlersChain = std::vector<Handler>;

class Context {
 public:
  // The path is decoded from the request target; when the target is malformed (see
  // PathFromTarget in target.h) the raw path text is used as it is.
  Context(Request& request, ResponseWriter& writer, std::string peer_ip);
  // As above with the path already decoded by the caller (the server decodes it once to answer
  // malformed targets with 400 before building a Context).
  Context(Request& request, ResponseWriter& writer, std::string peer_ip, std::string path);

  [[nodiscard]] const Request& request() const { return request_; }
  [[nodiscard]] Request& request() { return request_; }
  [[nodiscard]] std::string_view Method() const;
  // The URL path, percent-decoded.
  [[nodiscard]] const std::string& Path() const { return path_; }
  // The request target as received: path and query.
  [[nodiscard]] std::string_view RawURL() const;
  // The raw query string (without "?").
  [[nodiscard]] std::string_view RawQuery() const;
  // The first value of a query parameter, decoded; empty when absent.
  [[nodiscard]] std::string Query(std::string_view name) const;
  // A request header by name (case-insensitive); empty when absent.
  [[nodiscard]] std::string_view GetHeader(std::string_view name) const;
  // The client address: X-Forwarded-For (first entry, when every entry is a valid IP), else
  // X-Real-IP (when a valid IP), else the peer's address.
  [[nodiscard]] std::string ClientIP() const;
  [[nodiscard]] const std::string& PeerIP() const { return peer_ip_; }

  // The request's context (log bindings); handlers may replace it for the rest of the chain.
  [[nodiscard]] const contextx::Context& Ctx() const { return ctx_; }
  void SetCtx(contextx::Context ctx) { ctx_ = std::move(ctx); }

  // The response writer in use; a decorator may replace it for the rest of the chain.
  [[nodiscard]] ResponseWriter& Writer() { return *writer_; }
  void SetWriter(ResponseWriter& writer) { writer_ = &writer; }
  // Sets a response header, replacing earlier values; an empty value removes the header.
  void SetHeader(std::string_view name, std::string_view value);

  // Runs the remaining handlers of the chain; returns when they have finished.
  net::awaitable<void> Next();
  // Stops the chain: handlers after the current one are not run.
  void Abort();
  [[nodiscard]] bool IsAborted() const;
  // Records the status and stops the chain (the status line goes out when the chain ends,
  // unless a handler commits the answer earlier).
  void AbortWithStatus(int status);

  // The per-request key-value store.
  void Set(std::string_view key, std::any value);
  [[nodiscard]] const std::any* Get(std::string_view key) const;

  // Path parameters (a trailing "*name" of the route), delivered unescaped.
  [[nodiscard]] std::string Param(std::string_view name) const;
  // The matched route's pattern; empty when no route matched.
  [[nodiscard]] const std::string& FullPath() const { return full_path_; }

  // Used by the engine.
  void Reset(const HandlersChain* handlers, std::string full_path,
             std::vector<std::pair<std::string, std::string>> params);

 private:
  static constexpr std::ptrdiff_t kAborted = 1 << 30;

  // Runs the handlers from the current one to the end of the chain.
  net::awaitable<void> RunRest();

  Request& request_;
  ResponseWriter* writer_;
  std::string peer_ip_;
  std::string path_;
  contextx::Context ctx_;
  const HandlersChain* handlers_ = nullptr;
  std::ptrdiff_t index_ = -1;
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> keys_;
};

}  // namespace svc::router
