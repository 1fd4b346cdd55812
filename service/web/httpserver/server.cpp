#include "service/web/httpserver/server.h"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>

#include "service/logger/logger.h"
#include "service/web/httpserver/listen.h"
#include "service/web/httpserver/tls.h"

namespace svc::httpserver {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Accept failures that pass: too many open files, no buffers, a connection aborted in the queue.
bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPERM || ec.value() == EPROTO;
}

// Settings of every accepted connection: no Nagle delay, and TCP keep-alive probes so that
// vanished clients are noticed without any read time-out.
void ConfigureAccepted(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds));
}

// Half the open-file limit (each forwarded request also holds an upstream socket), less a few for
// log files, the database pool and the listener.
std::size_t DefaultMaxConns() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto half = static_cast<std::size_t>(limit.rlim_cur / 2);
  return half > 64 ? half - 32 : std::max<std::size_t>(half / 2, 1);
}

Timeouts TimeoutsOf(const config::HTTP& http) {
  return Timeouts{http.TLSHandshakeTimeout, http.ReadHeaderTimeout, http.ReadTimeout,
                  http.WriteTimeout, http.IdleTimeout};
}

}  // namespace

Server::Server(contextx::Context ctx, std::shared_ptr<const router::Engine> engine,
               config::HTTP config, FailureHandler on_failure)
    : ctx_(std::move(ctx)),
      on_failure_(std::move(on_failure)),
      config_(std::move(config)),
      address_(ListenAddress(config_.Host, config_.Port)),
      max_conns_(config_.MaxConns > 0 ? static_cast<std::size_t>(config_.MaxConns)
                                      : DefaultMaxConns()),
      accept_strand_(net::make_strand(io_)),
      acceptor_(accept_strand_) {
  shared_.engine = std::move(engine);
  shared_.timeouts = TimeoutsOf(config_);
  shared_.registry = &registry_;
  if (!config_.CertFile.empty() && !config_.KeyFile.empty()) {
    tls_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  }
}

Server::~Server() {
  // Only reached without Shutdown (or after it joined): stop and wait for the threads.
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

void Server::Start() {
  work_.emplace(io_.get_executor());
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  running_threads_ = static_cast<int>(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      RunThread();
      running_threads_.fetch_sub(1);
    });
  }
  net::post(accept_strand_, [this] { Listen(); });
}

void Server::RunThread() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      logger::Errorf("http: an I/O handler failed: %s", std::string(e.what()));
    } catch (...) {
      logger::Errorf("http: an I/O handler failed: unknown exception");
    }
  }
}

void Server::Fail(errors::Error error) {
  if (failed_) return;
  failed_ = true;
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (on_failure_) on_failure_(error);
}

void Server::Listen() {
  logger::WithContext(ctx_).Infof("HTTP server is running at %s.", address_);
  if (stopping_) return;
  if (errors::Error err = OpenAcceptor(acceptor_, address_)) return Fail(std::move(err));
  if (tls_ != nullptr) {
    if (errors::Error err = LoadTLS(*tls_, config_.CertFile, config_.KeyFile)) {
      return Fail(std::move(err));
    }
  }
  net::co_spawn(accept_strand_, AcceptLoop(), net::detached);
  net::co_spawn(accept_strand_, SweepLoop(), net::detached);
}

net::awaitable<void> Server::SweepLoop() {
  net::steady_timer timer(accept_strand_);
  while (!stopping_) {
    timer.expires_after(kSweepInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    registry_.CloseExpired();
  }
}

net::awaitable<void> Server::WaitBelowLimit() {
  if (registry_.Size() < max_conns_) co_return;
  const auto now = Clock::now();
  if (last_at_limit_ == Clock::time_point{} || now - last_at_limit_ >= kLimitQuietTime) {
    logger::WithContext(ctx_).Warnf(
        "HTTP server: %d connections open, the limit (HTTP.MaxConns); new connections wait",
        static_cast<std::int64_t>(max_conns_));
  }
  net::steady_timer timer(accept_strand_);
  while (!stopping_ && registry_.Size() >= max_conns_) {
    last_at_limit_ = Clock::now();
    timer.expires_after(kLimitPollInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  last_at_limit_ = Clock::now();
}

net::awaitable<void> Server::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    co_await WaitBelowLimit();
    if (stopping_) co_return;
    tcp::socket socket(net::make_strand(io_));
    boost::system::error_code ec;
    co_await acceptor_.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
    if (stopping_) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      if (!IsTemporaryAcceptError(ec)) {
        Fail(errors::Plain("accept tcp " + address_ + ": " + ec.message()));
        co_return;
      }
      net::steady_timer timer(accept_strand_);
      timer.expires_after(backoff);
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    ConfigureAccepted(socket);
    StartSession(std::move(socket), shared_, tls_.get());
  }
}

void Server::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(0, config_.ShutdownTimeout));
  shared_.shutting_down.store(true);
  net::post(accept_strand_, [this] {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  bool deadline_passed = false;
  for (;;) {
    if (registry_.CloseWaitingAndCountServing() == 0) break;
    auto now = Clock::now();
    if (now >= deadline) {
      deadline_passed = true;
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - now));
  }
  if (deadline_passed) logger::WithContext(ctx_).Error("context deadline exceeded");
  StopThreads(deadline_passed ? kPollInterval : std::chrono::milliseconds(1000));
}

void Server::StopThreads(std::chrono::milliseconds grace) {
  work_.reset();
  io_.stop();
  const auto until = Clock::now() + grace;
  while (running_threads_.load() > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (running_threads_.load() == 0) {
    for (auto& thread : threads_) thread.join();
  } else {
    // A handler blocks its thread: leave the threads, and the server they use, to the process.
    for (auto& thread : threads_) thread.detach();
    static std::mutex abandoned_mutex;
    static auto* abandoned = new std::vector<std::shared_ptr<Server>>();
    std::lock_guard lock(abandoned_mutex);
    abandoned->push_back(shared_from_this());
  }
  threads_.clear();
}

}  // namespace svc::httpserver
