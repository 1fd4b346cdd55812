/*
 * Keeps a background thread pinging the database and combines its latest result with the refresh
 * loop's status and the server's loops whenever Check is called. Thread and object share only the
 * Pings record, guarded by its own mutex; mutex_ guards what Watch and Stopping set. The usual
 * order is Start, Watch, Stopping, Stop, Join.
 */
#include "internal/app/health.h"

namespace app {

Health::Health(std::shared_ptr<svc::store::Client> db, std::shared_ptr<bll::Task> task)
    : db_(std::move(db)), task_(std::move(task)), clock_(task_->clock()) {
  // The client was made a moment ago, checked with a ping that the database answered.
  pings_->last_answer = clock_->Steady();
}

Health::~Health() {
  Stop();
  if (!thread_.joinable()) return;
  // A deadline of now only asks whether the thread has already ended, without waiting for it.
  if (Join(std::chrono::steady_clock::now())) return;
  thread_.detach();  // a ping in flight: the thread holds what it uses and ends on its own
}

void Health::Start() {
  if (thread_.joinable()) return;
  // Captures shared pointers and not this, so the thread can outlive the object once it is
  // detached.
  thread_ = std::thread([pings = pings_, db = db_, clock = clock_] {
    std::unique_lock lock(pings->mutex);
    while (!pings->stopped) {
      // The ping may block for long; unlocked, Check and Stop need not wait for it.
      lock.unlock();
      svc::errors::Error err = db->Ping();
      const auto answered = clock->Steady();
      lock.lock();
      if (err == nullptr) {
        pings->last_answer = answered;
        // On failure only the error changes: last_answer stays, and its age decides when the
        // database counts as lost.
        pings->last_error.clear();
      } else {
        pings->last_error = err->Error();
      }
      // Stop cuts this pause short; the predicate also catches a stop requested during the ping.
      pings->changed.wait_for(lock, kPingInterval, [&] { return pings->stopped; });
    }
    // Set under the lock as the thread's last step; Join waits for this flag because
    // std::thread::join takes no deadline.
    pings->ended = true;
    pings->changed.notify_all();
  });
}

void Health::Watch(std::shared_ptr<const svc::httpserver::Server> server) {
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
}

void Health::Stopping() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

void Health::Stop() {
  std::lock_guard lock(pings_->mutex);
  pings_->stopped = true;
  pings_->changed.notify_all();
}

bool Health::Join(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(pings_->mutex);
    if (!pings_->changed.wait_until(lock, deadline, [&] { return pings_->ended; })) return false;
  }
  thread_.join();
  return true;
}

HealthReport Health::Check() const {
  HealthInputs in;
  {
    std::lock_guard lock(pings_->mutex);
    in.last_answer = pings_->last_answer;
    in.last_error = pings_->last_error;
  }
  // Asked with neither mutex held; the two locks are taken one after the other, never nested.
  in.refresh = task_->Status();
  {
    std::lock_guard lock(mutex_);
    in.stopping = stopping_;
    // Until Watch is called the loop counts keep their defaults.
    if (server_ != nullptr) {
      in.loops = server_->Loops();
      in.stalled = server_->StalledLoops(kStalledLoop);
    }
  }
  return EvaluateHealth(in, clock_->Steady());
}

namespace {

svc::router::net::awaitable<void> ServeHealth(svc::router::Context& c, const Health& health) {
  const HealthReport report = health.Check();
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Content-Length", std::to_string(report.body.size()));
  // The headers must be set before this call sends them.
  c.Writer().WriteHeader(report.status);
  (void)co_await c.Writer().Write(report.body);
}

}  // namespace

svc::router::Handler HealthHandler(std::shared_ptr<const Health> health) {
  // The coroutine gets a reference only; the captured pointer keeps the object alive, so the
  // handler must outlive the answer.
  return [health = std::move(health)](svc::router::Context& c) { return ServeHealth(c, *health); };
}

}  // namespace app
