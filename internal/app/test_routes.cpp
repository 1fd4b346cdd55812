#include "internal/app/test_routes.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/web/response/response.h"

namespace app {
namespace {

namespace net = svc::router::net;
using svc::router::Context;

net::awaitable<void> Sleep(std::chrono::milliseconds duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(net::use_awaitable);
}

// A fault raised by checked access, the way a handler's bug shows up.
net::awaitable<void> Panic(Context&) {
  std::vector<int> empty;
  (void)empty.at(1);
  co_return;
}

// Status 200 and part of a body are sent before the fault.
net::awaitable<void> PanicAfterWrite(Context& c) {
  c.Writer().WriteHeader(200);
  co_await c.Writer().Write("partial;");
  co_await c.Writer().Flush();
  throw std::runtime_error("boom after write");
}

// Answers {"status":"OK"} after ?ms= milliseconds.
net::awaitable<void> Slow(Context& c) {
  co_await Sleep(std::chrono::milliseconds(std::stoll("0" + c.Query("ms"))));
  co_await svc::response::ResOK(c);
}

// A JSON answer holding the project placeholder: {"project":"__project_id__"}.
net::awaitable<void> Project(Context& c) {
  // Filled by assignment: g++ 12 cannot compile a braced list of literals inside a coroutine.
  std::map<std::string, std::string> body;
  body["project"] = "__project_id__";
  co_await svc::response::ResJSON(c, 200, body);
}

// Three pieces, each flushed, then a trailer.
net::awaitable<void> Stream(Context& c) {
  c.SetHeader("Content-Type", "text/plain");
  for (int i = 1; i <= 3; ++i) {
    co_await c.Writer().Write("piece " + std::to_string(i) + "\n");
    co_await c.Writer().Flush();
    co_await Sleep(std::chrono::milliseconds(50));
  }
}

}  // namespace

void RegisterTestRoutes(svc::router::Engine& engine) {
  svc::router::RouterGroup test = engine.Group("/core/test");
  test.GET("/panic", Panic);
  test.GET("/panic-after-write", PanicAfterWrite);
  test.GET("/slow", Slow);
  test.GET("/project", Project);
  test.POST("/project", Project);
  test.GET("/stream", Stream);
}

}  // namespace app
