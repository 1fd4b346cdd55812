// The HTTP server behind InitHTTPServer: one event loop per hardware thread, each an io_context
// run by its own thread with its own acceptor on the shared address (SO_REUSEPORT: the kernel
// spreads new connections over the loops), so a connection stays on the loop that accepted it
// and nothing on the request path crosses threads. Under socket activation (listening sockets
// passed by a service manager) every loop accepts on its own duplicate of each passed socket
// instead: the kernel wakes the loops alike and the one that takes a connection serves it; the
// passed sockets outlive the process, so connections that arrive while it restarts wait in their
// backlog for the next one. Start() returns at once; the listener task
// logs "HTTP server is running at <address>." and then opens the sockets; when serving fails
// (the address cannot be bound, the TLS files cannot be loaded, accepting fails for good) it
// hands the error to the owner's failure callback, once, and stops accepting; what to do then
// (end the process) is the owner's decision. Shutdown() stops gracefully within a deadline.
// At most MaxConns connections are open at once (each loop checks before it accepts, so the
// limit may be passed by at most one connection per further loop): further ones wait in the
// listen backlog, and one warning is logged when the limit is reached (again only after it has not
// been reached for kLimitQuietTime). Each loop's sweeper closes its connections whose I/O deadline
// has passed. An exception that escapes a handler of a loop is logged and the loop runs on. Start
// and Shutdown are called from one thread; everything else runs on the loops.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/base/contextx/context.h"
#include "service/base/errors/error.h"
#include "service/config/config.h"
#include "service/web/httpserver/session.h"
#include "service/web/router/engine.h"

namespace svc::httpserver {

// The connection limit of a server of `config`: MaxConns, or when it is 0 half the open-file limit
// (each forwarded request also holds an upstream socket) less a few for log files, the database
// pool and the listener.
[[nodiscard]] std::size_t ConnectionLimit(const config::HTTP& config);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // How often the graceful shutdown looks at the connections.
  static constexpr std::chrono::milliseconds kPollInterval{20};
  // How often a loop's sweeper looks for connections past their deadline.
  static constexpr std::chrono::milliseconds kSweepInterval{250};
  // How often an acceptor looks again while the connection limit is reached.
  static constexpr std::chrono::milliseconds kLimitPollInterval{10};
  // A new warning about the connection limit needs this long without reaching it.
  static constexpr std::chrono::seconds kLimitQuietTime{10};

  // Called once, from a thread of the server, when serving fails other than by Shutdown.
  using FailureHandler = std::function<void(const errors::Error& error)>;

  // During a graceful shutdown, a connection waiting for its next request is closed once it has
  // waited this long (at once when it already had): a client that is sending its next request
  // as the drain begins gets it answered (with Connection: close) instead of a reset.
  static constexpr std::chrono::milliseconds kDrainIdleGrace{1000};

  // `loops`: the number of event loops (0: one per hardware thread). `passed_fds`: listening
  // sockets passed by a service manager (see TakePassedFds), served instead of binding Host:Port;
  // the server owns them.
  Server(contextx::Context ctx, std::shared_ptr<const router::Engine> engine, config::HTTP config,
         FailureHandler on_failure, unsigned loops = 0, std::vector<int> passed_fds = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the loops and the listener task; returns at once.
  void Start();

  // True once the listener task has opened (or adopted) its sockets and the loops accept; false
  // again once a failure or the shutdown has stopped accepting. Safe from any thread.
  [[nodiscard]] bool Accepting() const { return accepting_.load(); }

  // The number of event loops.
  [[nodiscard]] std::size_t Loops() const { return loops_.size(); }
  // How many event loops have not swept their connections for `limit` (a handler holds their
  // thread), once serving has begun. Safe from any thread.
  [[nodiscard]] std::size_t StalledLoops(std::chrono::nanoseconds limit) const;

  // The connection limit in force: MaxConns, or derived from the open-file limit when 0.
  [[nodiscard]] std::size_t MaxConns() const { return max_conns_; }

  // True once every thread of the server has ended (after Shutdown; false while a handler that
  // blocked its thread past the shutdown deadline still runs).
  [[nodiscard]] bool Stopped() const { return running_threads_.load() == 0; }

  // Graceful shutdown: stop accepting (a connection already taken from the backlog is still
  // served), then keep-alive off, and poll until every connection has closed or ShutdownTimeout
  // seconds have passed: a connection serving a request closes after its answer, one waiting for
  // a request once it has waited kDrainIdleGrace. When the deadline passed with requests still
  // being served, writes one error entry "context deadline exceeded" through the context and
  // abandons them. Then closes what is left and stops the loops. Runs once; later calls return
  // at once.
  void Shutdown();

 private:
  struct Loop;

  void Listen();
  [[nodiscard]] errors::Error OpenListeners();
  [[nodiscard]] errors::Error AdoptPassedListeners();
  boost::asio::awaitable<void> AcceptLoop(Loop& loop, boost::asio::ip::tcp::acceptor& acceptor);
  boost::asio::awaitable<void> WaitBelowLimit(Loop& loop);
  boost::asio::awaitable<void> SweepLoop(Loop& loop);
  void RunLoop(Loop& loop);
  // Reports a serving failure to the owner (once) and stops accepting.
  void Fail(errors::Error error);
  void CloseAcceptors();
  // Closes the acceptors and waits (until `deadline` at most) until every connection they took
  // has started its session.
  void StopAccepting(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] std::size_t Serving() const;
  // Stops the loops and waits for their threads; a thread stuck in a handler past `grace` is
  // left running (detached, with this server kept alive) so that the caller is not held.
  void StopThreads(std::chrono::milliseconds grace);

  contextx::Context ctx_;
  FailureHandler on_failure_;
  std::atomic<bool> failed_{false};
  config::HTTP config_;
  std::vector<int> passed_fds_;
  std::string address_;
  std::size_t max_conns_;
  std::atomic<std::int64_t> last_at_limit_{0};  // steady clock nanoseconds; 0: never
  ServerShared shared_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<int> running_threads_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accepting_{false};
  bool shut_down_ = false;
};

}  // namespace svc::httpserver
