// The health check behind Health.Path: a thread of its own pings the database every
// kPingInterval (never a ping per request: a ping to an unreachable server waits the driver's
// server selection time-out), and the handler judges, without waiting on anything, from the
// latest ping, the refresh loop's status and the HTTP server's loops (see health_report.h). The
// server is known only once it runs: Watch tells it. Stopping() turns the answers to 503 while the
// service drains. Stop() ends the pinging thread; a ping in flight keeps the thread (and the
// client it uses) alive until the driver gives up, so Join takes a deadline. Times are the steady
// time of the refresh task's clock, as the loop's status is. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/app/bll/b_task.h"
#include "internal/app/health_report.h"
#include "service/store/client.h"
#include "service/web/httpserver/server.h"
#include "service/web/router/engine.h"

namespace app {

class Health {
 public:
  static constexpr std::chrono::seconds kPingInterval{2};
  // An HTTP loop that has not swept its connections for this long is stalled (it sweeps every
  // Server::kSweepInterval).
  static constexpr std::chrono::seconds kStalledLoop{2};

  // `db` must have answered a ping just now (as NewMongoDB's client has): that counts as the
  // first answer, so that a service that has just started is healthy at once.
  Health(std::shared_ptr<svc::store::Client> db, std::shared_ptr<bll::Task> task);
  // Stops the pinging thread without waiting for a ping in flight.
  ~Health();
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // Starts the pinging thread (the first ping at once). Once.
  void Start();
  void Watch(std::shared_ptr<const svc::httpserver::Server> server);
  void Stopping();
  // Ends the pinging; returns at once.
  void Stop();
  // Waits until the pinging thread has ended or the deadline has passed; true when it has ended.
  [[nodiscard]] bool Join(std::chrono::steady_clock::time_point deadline);

  // The health now.
  [[nodiscard]] HealthReport Check() const;

 private:
  // What the pinging thread shares with the object (and keeps alive should it go first).
  struct Pings {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    bool ended = false;
    std::optional<HealthClock::time_point> last_answer;
    std::string last_error;
  };

  std::shared_ptr<svc::store::Client> db_;
  std::shared_ptr<bll::Task> task_;
  std::shared_ptr<const svc::clock::Clock> clock_;  // the task's
  std::shared_ptr<Pings> pings_ = std::make_shared<Pings>();
  mutable std::mutex mutex_;  // guards server_ and stopping_
  std::shared_ptr<const svc::httpserver::Server> server_;
  bool stopping_ = false;
  std::thread thread_;
};

// Answers the health's Check() as JSON (Cache-Control: no-store).
[[nodiscard]] svc::router::Handler HealthHandler(std::shared_ptr<const Health> health);

}  // namespace app
