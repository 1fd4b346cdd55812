// The HTTP server behind InitHTTPServer: one io_context run by one thread per hardware thread,
// an accept loop, and a Session per connection (session.h). Start() returns at once; the
// listener task logs "HTTP server is running at <address>." and then opens the socket; when
// serving fails (the address cannot be bound, the TLS files cannot be loaded, accepting fails
// for good) it hands the error to the owner's failure callback, once, and stops accepting; what
// to do then (end the process) is the owner's decision. Shutdown() stops gracefully within a
// deadline (see its comment).
// At most MaxConns connections are open at once: further ones wait in the listen backlog, and
// one warning is logged when the limit is reached (again only after it has not been reached for
// kLimitQuietTime). A sweeper closes connections whose I/O deadline has passed (session.h).
// An exception that escapes a handler of the io_context is logged and the thread runs on.
// Start and Shutdown are called from one thread; everything else runs on the io_context.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/base/contextx/context.h"
#include "service/base/errors/error.h"
#include "service/config/config.h"
#include "service/web/httpserver/session.h"
#include "service/web/router/engine.h"

namespace svc::httpserver {

class Server : public std::enable_shared_from_this<Server> {
 public:
  // How often the graceful shutdown looks at the connections.
  static constexpr std::chrono::milliseconds kPollInterval{20};
  // How often the sweeper looks for connections past their deadline.
  static constexpr std::chrono::milliseconds kSweepInterval{250};
  // How often the accept loop looks again while the connection limit is reached.
  static constexpr std::chrono::milliseconds kLimitPollInterval{10};
  // A new warning about the connection limit needs this long without reaching it.
  static constexpr std::chrono::seconds kLimitQuietTime{10};

  // Called once, from a thread of the server, when serving fails other than by Shutdown.
  using FailureHandler = std::function<void(const errors::Error& error)>;

  Server(contextx::Context ctx, std::shared_ptr<const router::Engine> engine, config::HTTP config,
         FailureHandler on_failure);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the threads and the listener task; returns at once.
  void Start();

  // True once every thread of the server has ended (after Shutdown; false while a handler that
  // blocked its thread past the shutdown deadline still runs).
  [[nodiscard]] bool Stopped() const { return running_threads_.load() == 0; }

  // The connection limit in force: MaxConns, or derived from the open-file limit when 0.
  [[nodiscard]] std::size_t MaxConns() const { return max_conns_; }

  // Graceful shutdown: keep-alive off, stop accepting, close connections waiting for a request,
  // and poll until no connection is serving one or ShutdownTimeout seconds have passed. When
  // the deadline passed first, writes one error entry "context deadline exceeded" through the
  // context and abandons the requests still running. Then stops the threads. Runs once; later
  // calls return at once.
  void Shutdown();

 private:
  void Listen();
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> WaitBelowLimit();
  boost::asio::awaitable<void> SweepLoop();
  void RunThread();
  // Reports a serving failure to the owner (once) and stops accepting.
  void Fail(errors::Error error);
  // Stops the io_context and waits for its threads; a thread stuck in a handler past `grace` is
  // left running (detached, with this server kept alive) so that the caller is not held.
  void StopThreads(std::chrono::milliseconds grace);

  contextx::Context ctx_;
  FailureHandler on_failure_;
  bool failed_ = false;  // touched on accept_strand_ only
  config::HTTP config_;
  std::string address_;
  std::size_t max_conns_;
  std::chrono::steady_clock::time_point last_at_limit_{};
  SessionRegistry registry_;
  ServerShared shared_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<int> running_threads_{0};
  bool stopping_ = false;  // touched on accept_strand_ only
  bool shut_down_ = false;
};

}  // namespace svc::httpserver
