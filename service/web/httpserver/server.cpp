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
#include <thread>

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

Timeouts TimeoutsOf(const config::HTTP& http) {
  return Timeouts{http.TLSHandshakeTimeout, http.ReadHeaderTimeout, http.ReadTimeout,
                  http.WriteTimeout, http.IdleTimeout};
}

}  // namespace

std::size_t ConnectionLimit(const config::HTTP& config) {
  if (config.MaxConns > 0) return static_cast<std::size_t>(config.MaxConns);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto half = static_cast<std::size_t>(limit.rlim_cur / 2);
  return half > 64 ? half - 32 : std::max<std::size_t>(half / 2, 1);
}

struct Server::Loop {
  Loop() : io(1), acceptor(io) {}
  // Declared first, destroyed last: destroying `io` destroys the sessions still in it.
  SessionRegistry registry;
  boost::asio::io_context io;  // run by one thread: no locking inside
  tcp::acceptor acceptor;
  std::thread thread;
};

Server::Server(contextx::Context ctx, std::shared_ptr<const router::Engine> engine,
               config::HTTP config, FailureHandler on_failure, unsigned loops)
    : ctx_(std::move(ctx)),
      on_failure_(std::move(on_failure)),
      config_(std::move(config)),
      address_(ListenAddress(config_.Host, config_.Port)),
      max_conns_(ConnectionLimit(config_)) {
  shared_.engine = std::move(engine);
  shared_.timeouts = TimeoutsOf(config_);
  if (!config_.CertFile.empty() && !config_.KeyFile.empty()) {
    tls_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  }
  if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
}

Server::~Server() {
  // Only reached without Shutdown (or after it joined): stop and wait for the threads.
  for (auto& loop : loops_) loop->io.stop();
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

void Server::Start() {
  running_threads_ = static_cast<int>(loops_.size());
  // Written here, not on a loop thread, where lines below warning level wait for the next batch.
  logger::WithContext(ctx_).Infof("HTTP server is running at {}.", address_);
  // The listener task runs on the first loop, before that loop serves anything.
  net::post(loops_.front()->io, [this] { Listen(); });
  for (auto& loop : loops_) {
    loop->thread = std::thread([this, &loop = *loop] {
      RunLoop(loop);
      running_threads_.fetch_sub(1);
    });
  }
}

void Server::RunLoop(Loop& loop) {
  logger::BatchThisThread();  // the access log of this loop goes out in batches
  // Kept running until Shutdown stops it, even while it has nothing to do.
  auto work = net::make_work_guard(loop.io);
  for (;;) {
    try {
      loop.io.run();
      return;
    } catch (const std::exception& e) {
      logger::Errorf("http: an I/O handler failed: {}", e.what());
    } catch (...) {
      logger::Errorf("http: an I/O handler failed: unknown exception");
    }
  }
}

void Server::Fail(errors::Error error) {
  if (failed_.exchange(true)) return;
  stopping_ = true;
  CloseAcceptors();
  if (on_failure_) on_failure_(error);
}

void Server::CloseAcceptors() {
  for (auto& loop : loops_) {
    net::post(loop->io, [&acceptor = loop->acceptor] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
  }
}

void Server::Listen() {
  if (stopping_) return;
  Loop& first = *loops_.front();
  if (errors::Error err = OpenAcceptor(first.acceptor, address_)) return Fail(std::move(err));
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    if (errors::Error err = OpenSiblingAcceptor(loops_[i]->acceptor, first.acceptor, address_)) {
      return Fail(std::move(err));
    }
  }
  if (tls_ != nullptr) {
    if (errors::Error err = LoadTLS(*tls_, config_.CertFile, config_.KeyFile)) {
      return Fail(std::move(err));
    }
  }
  for (auto& loop : loops_) {
    net::co_spawn(loop->io, AcceptLoop(*loop), net::detached);
    net::co_spawn(loop->io, SweepLoop(*loop), net::detached);
  }
}

net::awaitable<void> Server::SweepLoop(Loop& loop) {
  net::steady_timer timer(loop.io);
  while (!stopping_) {
    timer.expires_after(kSweepInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    loop.registry.CloseExpired();
  }
}

net::awaitable<void> Server::WaitBelowLimit(Loop& loop) {
  if (shared_.open.load(std::memory_order_relaxed) < max_conns_) co_return;
  const auto now = [] { return Clock::now().time_since_epoch().count(); };
  const std::int64_t last = last_at_limit_.exchange(now());
  if (last == 0 || now() - last >= std::chrono::nanoseconds(kLimitQuietTime).count()) {
    logger::WithContext(ctx_).Warnf(
        "HTTP server: {} connections open, the limit (HTTP.MaxConns); new connections wait",
        static_cast<std::int64_t>(max_conns_));
  }
  net::steady_timer timer(loop.io);
  while (!stopping_ && shared_.open.load(std::memory_order_relaxed) >= max_conns_) {
    last_at_limit_.store(now());
    timer.expires_after(kLimitPollInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  last_at_limit_.store(now());
}

net::awaitable<void> Server::AcceptLoop(Loop& loop) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    co_await WaitBelowLimit(loop);
    if (stopping_) co_return;
    tcp::socket socket(loop.io);
    boost::system::error_code ec;
    co_await loop.acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
    if (stopping_) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      if (!IsTemporaryAcceptError(ec)) {
        Fail(errors::Plain("accept tcp " + address_ + ": " + ec.message()));
        co_return;
      }
      net::steady_timer timer(loop.io);
      timer.expires_after(backoff);
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    ConfigureAccepted(socket);
    StartSession(std::move(socket), shared_, loop.registry, tls_.get());
  }
}

std::size_t Server::Serving() const {
  std::size_t serving = 0;
  for (const auto& loop : loops_) serving += loop->registry.Serving();
  return serving;
}

void Server::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(0, config_.ShutdownTimeout));
  shared_.shutting_down.store(true);
  stopping_ = true;
  CloseAcceptors();
  // Connections waiting for a request close now; those serving one close after its answer.
  for (auto& loop : loops_) {
    net::post(loop->io, [&registry = loop->registry] { registry.CloseWaiting(); });
  }
  bool deadline_passed = false;
  while (Serving() > 0) {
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
  for (auto& loop : loops_) loop->io.stop();
  const auto until = Clock::now() + grace;
  while (running_threads_.load() > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (running_threads_.load() == 0) {
    for (auto& loop : loops_) loop->thread.join();
    return;
  }
  // A handler blocks its thread: leave the threads, and the server they use, to the process.
  for (auto& loop : loops_) loop->thread.detach();
  static std::mutex abandoned_mutex;
  static auto* abandoned = new std::vector<std::shared_ptr<Server>>();
  std::lock_guard lock(abandoned_mutex);
  abandoned->push_back(shared_from_this());
}

}  // namespace svc::httpserver
