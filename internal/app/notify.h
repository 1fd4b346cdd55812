// Telling a service manager how the service is (systemd's notification protocol, as sd_notify(3)
// describes it): NOTIFY_SOCKET names a Unix datagram socket, a path or an abstract name written
// with a leading "@"; each notification is one datagram of KEY=VALUE lines. WATCHDOG_USEC asks
// for a keep-alive (WATCHDOG=1) within that many microseconds, when WATCHDOG_PID is this process
// or unset. Without NOTIFY_SOCKET nothing is sent.
//
// The Supervisor keeps the manager told, from a thread of its own: READY=1 once the HTTP server
// accepts, STATUS=<the health's verdict> whenever it changes, WATCHDOG=1 every third of the
// watchdog interval while the service's loops run (LoopProblems: the refresh loop keeps its
// schedule, no HTTP event loop is stalled; a database outage stops no keep-alive, since a restart
// would not mend it), and STOPPING=1 when the drain begins. It never waits on the database, and
// reads the time by the refresh task's clock, as the loop's status is told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/app/bll/b_task.h"
#include "internal/app/health.h"
#include "service/web/httpserver/server.h"

namespace app {

struct NotifyTarget {
  std::string socket;                     // empty: no service manager listens
  std::chrono::microseconds watchdog{0};  // 0: no keep-alives asked
};

// The target from the variables' values (null: unset) for the process `self`: no socket when
// NOTIFY_SOCKET is unset or empty or neither an absolute path nor "@"-name; no watchdog when
// WATCHDOG_USEC is not a positive decimal number or WATCHDOG_PID names another process.
[[nodiscard]] NotifyTarget NotifyTargetOf(const char* notify_socket, const char* watchdog_usec,
                                          const char* watchdog_pid, int self);

// NotifyTargetOf this process's environment, taken once: the three variables are removed, so
// that nothing the service starts takes the notifications for its own.
[[nodiscard]] NotifyTarget TakeNotifyTarget();

// Sends `message` as one datagram to the socket; false when there is none or sending failed.
bool Notify(const std::string& socket, std::string_view message);

class Supervisor {
 public:
  // How often the supervisor looks at the service.
  static constexpr std::chrono::milliseconds kTick{250};

  // `health` may be null (no health check configured): STATUS then says only "serving".
  Supervisor(NotifyTarget target, std::shared_ptr<const bll::Task> task,
             std::shared_ptr<const svc::httpserver::Server> server,
             std::shared_ptr<const Health> health);
  // Ends the thread (without STOPPING=1 unless Stopping was called).
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the thread when a socket is named; does nothing otherwise.
  void Start();
  // Sends STOPPING=1 and ends the thread. Once; returns when the thread has ended.
  void Stopping();

 private:
  void Run();

  NotifyTarget target_;
  std::shared_ptr<const bll::Task> task_;
  std::shared_ptr<const svc::httpserver::Server> server_;
  std::shared_ptr<const Health> health_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace app
