// libFuzzer target for the router's request-facing parsing: the request target (path decoding,
// query lookup, path escaping and cleaning), route matching with the trailing-slash redirect, and
// the client address rule. Every input must leave these invariants intact:
//   - a redirect's Location is a clean, escaped local path (one leading "/", no CR/LF) whose
//     target routes without another redirect;
//   - a request is served by a route (200), redirected (301/307) or gets the not-found chain
//     (404), and engine-wide handlers never run for a redirect;
//   - EscapePath round-trips through PathUnescape; CleanPath is rooted and idempotent;
//   - the client address is a valid IP address or the peer's.
// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/web/router/client_ip.h"
#include "service/web/router/engine.h"
#include "service/web/router/response_recorder.h"
#include "service/web/router/route_table.h"
#include "service/web/router/string_view.h"
#include "service/web/router/target.h"

namespace {

namespace net = boost::asio;
using namespace svc::router;

#define REQUIRE(condition)                                                                   \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

int engine_wide_runs = 0;

net::awaitable<void> CountAndPass(Context& c) {
  ++engine_wide_runs;
  co_await c.Next();
}

net::awaitable<void> Answer(Context& c) { (void)co_await c.Writer().Write("ok"); }

net::awaitable<void> NotFound(Context& c) { (void)co_await c.Writer().Write("nf"); }

const Engine& TheEngine() {
  static Engine* engine = [] {
    auto* e = new Engine();
    e->Use(CountAndPass);
    e->NoRoute(NotFound);
    e->GET("/", Answer);
    e->GET("/core/node", Answer);
    e->Handle("POST", "/core/item/", {Answer});
    RouterGroup core = e->Group("/core");
    core.GET("/swagger/*any", Answer);
    core.Group("/a%b").GET("c", Answer);
    e->Handle("PUT", "/x/y", {Answer});
    return e;
  }();
  return *engine;
}

struct Served {
  int status;
  std::string location;
  std::string full_path;
  int engine_wide_runs;
};

Served Serve(const std::string& method, const std::string& target) {
  static net::io_context io;
  Request request;
  request.method_string(ToBeast(method));
  request.target(ToBeast(target));
  request.version(11);
  ResponseRecorder writer;
  Context c(request, writer, "192.0.2.1");
  engine_wide_runs = 0;
  net::co_spawn(io, TheEngine().Serve(c), net::detached);
  io.restart();
  io.run();
  auto location = writer.SentHeader().find(boost::beast::http::field::location);
  return {
      writer.Status(),
      location == writer.SentHeader().end() ? std::string() : std::string(ToStd(location->value())),
      c.FullPath(), engine_wide_runs};
}

void CheckEngine(const std::string& method, const std::string& target) {
  Served served = Serve(method, target);
  switch (served.status) {
    case 200:
      REQUIRE(!served.full_path.empty());
      REQUIRE(served.engine_wide_runs == 1);
      break;
    case 404:
      REQUIRE(served.full_path.empty());
      REQUIRE(served.engine_wide_runs == 1);
      break;
    case 301:
    case 307: {
      REQUIRE((served.status == 301) == (method == "GET"));
      REQUIRE(served.engine_wide_runs == 0);
      const std::string& location = served.location;
      REQUIRE(location.size() >= 1 && location[0] == '/');
      REQUIRE(location.size() < 2 || location[1] != '/');
      REQUIRE(location.find_first_of("\r\n") == std::string::npos);
      Served followed = Serve(method, location);
      REQUIRE(followed.status == 200);
      break;
    }
    default:
      REQUIRE(false);
  }
}

void CheckTarget(const std::string& target, const std::string& name) {
  TargetParts parts;
  if (SplitTarget(target, &parts)) {
    REQUIRE(!parts.path.empty());
    REQUIRE(parts.path == "*" || parts.path.front() == '/');
    (void)QueryValue(parts.query, name);
  }
  std::string path;
  if (PathFromTarget(target, &path)) {
    std::string escaped = EscapePath(path);
    REQUIRE(escaped.find_first_of("\r\n ?#\"<>") == std::string::npos);
    std::string back;
    REQUIRE(PathUnescape(escaped, &back));
    REQUIRE(back == path);
  }
  std::string clean = CleanPath(target);
  REQUIRE(!clean.empty() && clean.front() == '/');
  REQUIRE(clean.find("//") == std::string::npos);
  REQUIRE(clean == "/" || clean.back() != '/');
  REQUIRE(CleanPath(clean) == clean);
  (void)JoinPaths("/core", target);
}

void CheckClientIP(const std::string& forwarded_for, const std::string& real_ip) {
  const std::string peer = "192.0.2.1";
  std::string ip = ClientIP(forwarded_for, real_ip, peer);
  REQUIRE(ip == peer || IsValidIP(ip));
  std::string_view first = FirstForwardedIP(forwarded_for);
  REQUIRE(first.empty() || IsValidIP(first));
}

// The request parser delivers only targets of visible ASCII and bytes from 0x80 (no controls,
// spaces or DEL); only such targets reach the engine.
bool IsParsableTarget(const std::string& target) {
  if (target.empty()) return false;
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string target = in.ConsumeRandomLengthString(1024);
  std::string forwarded_for = in.ConsumeRandomLengthString(256);
  std::string real_ip = in.ConsumeRandomLengthString(64);
  std::string name = in.ConsumeRandomLengthString(16);
  std::string method = in.PickValueInArray({"GET", "POST", "PUT", "HEAD", "OPTIONS", "CONNECT"});
  CheckTarget(target, name);
  CheckClientIP(forwarded_for, real_ip);
  if (IsParsableTarget(target)) CheckEngine(method, target);
  return 0;
}
