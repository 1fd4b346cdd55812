#include "service/web/httpserver/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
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

// What the start line names: Host:Port, or the addresses of the passed sockets.
std::string AddressOf(const config::HTTP& http, const std::vector<int>& passed_fds) {
  if (passed_fds.empty()) return ListenAddress(http.Host, http.Port);
  std::string address;
  for (int fd : passed_fds) address += (address.empty() ? "" : ", ") + BoundAddress(fd);
  return address + " (socket activation)";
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
  Loop() : io(1) {}
  // Declared first, destroyed last: destroying `io` destroys the sessions still in it.
  SessionRegistry registry;
  boost::asio::io_context io;            // run by one thread: no locking inside
  std::vector<tcp::acceptor> acceptors;  // filled by the listener task
  std::atomic<std::int64_t> swept{0};    // IODeadline::Now() of the last sweep; 0: none yet
  std::thread thread;
};

Server::Server(contextx::Context ctx, std::shared_ptr<const router::Engine> engine,
               config::HTTP config, FailureHandler on_failure, unsigned loops,
               std::vector<int> passed_fds)
    : ctx_(std::move(ctx)),
      on_failure_(std::move(on_failure)),
      config_(std::move(config)),
      passed_fds_(std::move(passed_fds)),
      address_(AddressOf(config_, passed_fds_)),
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
  for (int fd : passed_fds_) ::close(fd);  // those the listener task did not adopt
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
  accepting_ = false;
  CloseAcceptors();
  if (on_failure_) on_failure_(error);
}

void Server::CloseAcceptors() {
  for (auto& loop : loops_) {
    net::post(loop->io, [&acceptors = loop->acceptors] {
      boost::system::error_code ignored;
      for (tcp::acceptor& acceptor : acceptors) acceptor.close(ignored);
    });
  }
}

void Server::StopAccepting(Clock::time_point deadline) {
  // A connection accepted just before the close has its completion queued on the loop; it starts
  // its session (whose coroutine begins with a post of its own) before a few rounds of posts
  // made after the close have all run.
  auto pending = std::make_shared<std::atomic<std::size_t>>(loops_.size());
  for (auto& loop : loops_) {
    net::post(loop->io, [&acceptors = loop->acceptors, &io = loop->io, pending] {
      boost::system::error_code ignored;
      for (tcp::acceptor& acceptor : acceptors) acceptor.close(ignored);
      net::post(io, [&io, pending] {
        net::post(io, [&io, pending] { net::post(io, [pending] { pending->fetch_sub(1); }); });
      });
    });
  }
  while (pending->load() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

errors::Error Server::OpenListeners() {
  Loop& first = *loops_.front();
  tcp::acceptor& acceptor = first.acceptors.emplace_back(first.io);
  if (errors::Error err = OpenAcceptor(acceptor, address_)) return err;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    tcp::acceptor& sibling = loops_[i]->acceptors.emplace_back(loops_[i]->io);
    if (errors::Error err = OpenSiblingAcceptor(sibling, acceptor, address_)) return err;
  }
  return nullptr;
}

errors::Error Server::AdoptPassedListeners() {
  // The first loop adopts each passed descriptor itself, the others a duplicate of it.
  std::vector<int> passed = std::exchange(passed_fds_, {});
  for (std::size_t i = 0; i < passed.size(); ++i) {
    for (std::size_t l = 0; l < loops_.size(); ++l) {
      Loop& loop = *loops_[l];
      const int fd = l == 0 ? passed[i] : ::fcntl(passed[i], F_DUPFD_CLOEXEC, 0);
      errors::Error err = fd < 0 ? errors::Plain("listen fd " + std::to_string(passed[i]) +
                                                 ": dup: " + std::strerror(errno))
                                 : AdoptListener(loop.acceptors.emplace_back(loop.io), fd);
      if (err == nullptr) continue;
      loop.acceptors.pop_back();
      if (fd >= 0) ::close(fd);
      for (std::size_t rest = i + 1; rest < passed.size(); ++rest) ::close(passed[rest]);
      return err;
    }
  }
  return nullptr;
}

void Server::Listen() {
  if (stopping_) return;
  const bool passed = !passed_fds_.empty();
  if (errors::Error err = passed ? AdoptPassedListeners() : OpenListeners()) {
    return Fail(std::move(err));
  }
  if (tls_ != nullptr) {
    if (errors::Error err = LoadTLS(*tls_, config_.CertFile, config_.KeyFile)) {
      return Fail(std::move(err));
    }
  }
  for (auto& loop : loops_) {
    for (tcp::acceptor& acceptor : loop->acceptors) {
      net::co_spawn(loop->io, AcceptLoop(*loop, acceptor), net::detached);
    }
    net::co_spawn(loop->io, SweepLoop(*loop), net::detached);
  }
  accepting_ = !stopping_;
}

net::awaitable<void> Server::SweepLoop(Loop& loop) {
  net::steady_timer timer(loop.io);
  loop.swept.store(IODeadline::Now(), std::memory_order_relaxed);
  while (!stopping_) {
    timer.expires_after(kSweepInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    loop.registry.CloseExpired();
    loop.swept.store(IODeadline::Now(), std::memory_order_relaxed);
  }
}

std::size_t Server::StalledLoops(std::chrono::nanoseconds limit) const {
  const std::int64_t now = IODeadline::Now();
  std::size_t stalled = 0;
  for (const auto& loop : loops_) {
    const std::int64_t swept = loop->swept.load(std::memory_order_relaxed);
    stalled += swept != 0 && now - swept > limit.count();
  }
  return stalled;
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

net::awaitable<void> Server::AcceptLoop(Loop& loop, tcp::acceptor& acceptor) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    co_await WaitBelowLimit(loop);
    if (stopping_) co_return;
    tcp::socket socket(loop.io);
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted || stopping_) co_return;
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
    // Served even when the shutdown has begun: its client is connected, and under socket
    // activation no other process would answer it.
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
  stopping_ = true;
  accepting_ = false;
  // Keep-alive goes off only once no connection can be accepted any more: a session that starts
  // while it is off closes without reading its first request. The loops pass the barrier in
  // microseconds; one held by a handler does not, and is not waited for long (nor past the
  // deadline).
  const auto begun = Clock::now();
  StopAccepting(std::min(begun + kDrainIdleGrace, std::max(deadline, begun + kPollInterval)));
  shared_.shutting_down.store(true);
  // Connections serving a request close after its answer; those waiting for one once they have
  // waited kDrainIdleGrace, or all of them at the deadline.
  const auto grace = std::chrono::nanoseconds(kDrainIdleGrace).count();
  for (bool last_round = false;;) {
    const std::int64_t since =
        last_round ? std::numeric_limits<std::int64_t>::max() : IODeadline::Now() - grace;
    for (auto& loop : loops_) {
      net::post(loop->io, [&registry = loop->registry, since] { registry.CloseWaiting(since); });
    }
    const auto now = Clock::now();
    const auto pause =
        last_round ? kPollInterval : std::min<Clock::duration>(kPollInterval, deadline - now);
    if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
    if (shared_.open.load() == 0 || last_round) break;
    last_round = Clock::now() >= deadline;
  }
  const bool deadline_passed = Serving() > 0;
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
