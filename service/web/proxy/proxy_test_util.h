// Test helpers of the proxy's tests: a scripted upstream HTTP server on loopback, a runner for a
// test coroutine on one io_context, and a request as the server hands it to the chain.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <gtest/gtest.h>

#include <any>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/web/proxy/reverse_proxy.h"
#include "service/web/router/response_recorder.h"

namespace svc::proxy::testing {

using net::use_awaitable;
using router::ResponseRecorder;
using tcp = net::ip::tcp;

// Sends text as it is.
inline net::awaitable<void> Send(tcp::socket& socket, std::string_view text) {
  beast::error_code ec;
  co_await net::async_write(socket, net::buffer(text), net::redirect_error(use_awaitable, ec));
}

inline net::awaitable<void> Sleep(std::chrono::milliseconds duration) {
  const net::any_io_executor executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, duration);
  beast::error_code ec;
  co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
}

// Forwards through a named proxy object. (g++ 12.2 destroys a temporary twice when a coroutine
// member is called on it inside co_await, so never co_await ReverseProxy(..).ServeHTTP(c).)
// Whether the proxy marked the forward as failed by the upstream (not by the caller).
inline bool UpstreamFailed(const router::Context& c) {
  const std::any* failed = c.Get(kUpstreamFailedKey);
  return failed != nullptr && std::any_cast<bool>(failed) != nullptr &&
         std::any_cast<bool>(*failed);
}

inline net::awaitable<void> Forward(router::Context& c, const client::URL& target,
                                    client::Transport& transport = client::DefaultTransport()) {
  ReverseProxy proxy(target, transport);
  co_await proxy.ServeHTTP(c);
}

// A server that records every request and answers it with a script.
class Upstream {
 public:
  using Request = http::request<http::string_body>;
  using Answer = std::function<net::awaitable<void>(tcp::socket&, const Request&)>;

  Upstream(net::io_context& io, Answer answer)
      : acceptor_(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        answer_(std::move(answer)) {
    net::co_spawn(io, Accept(), net::detached);
  }

  [[nodiscard]] unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] client::URL Target(const std::string& path_and_query = "/core/node?query=") const {
    return client::ParseURL("http://127.0.0.1:" + std::to_string(Port()) + path_and_query).value();
  }

  std::vector<Request> requests;
  int connections = 0;

 private:
  net::awaitable<void> Accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      ++connections;
      net::co_spawn(acceptor_.get_executor(), Serve(std::move(socket)), net::detached);
    }
  }
  net::awaitable<void> Serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      Request request;
      beast::error_code ec;
      co_await http::async_read(socket, buffer, request, net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      requests.push_back(request);
      co_await answer_(socket, request);
      if (!socket.is_open()) co_return;
    }
  }

  tcp::acceptor acceptor_;
  Answer answer_;
};

// Runs body on io until it ends (or 10 s pass), then stops io; rethrows what body threw.
inline void RunOn(net::io_context& io, std::function<net::awaitable<void>()> body) {
  std::exception_ptr failure;
  bool finished = false;
  net::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();
  });
  net::steady_timer watchdog(io, std::chrono::seconds(10));
  watchdog.async_wait([&](const beast::error_code& ec) {
    if (!ec) io.stop();
  });
  io.run();
  ASSERT_TRUE(finished) << "the test body did not finish";
  if (failure) std::rethrow_exception(failure);
}

// A request as the server hands it to the chain.
struct Incoming {
  explicit Incoming(const std::string& target = "/core/node?query=x&other=1") {
    request.method(http::verb::get);
    request.target(target);
    request.version(11);
  }
  router::Request request;
  ResponseRecorder recorder;
};

inline net::awaitable<void> Answer(tcp::socket& socket, std::string text) {
  co_await Send(socket, text);
}

// Captures what the process writes to the standard error stream.
class ProxyErrorTest : public ::testing::Test {
 protected:
  static constexpr const char* kLine =
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: proxy error: )";
};

}  // namespace svc::proxy::testing
