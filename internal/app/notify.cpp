/*
 * Sends the service's state to the service manager as datagrams. TakeNotifyTarget reads from the
 * environment where to send and how often, Notify sends one message, and the Supervisor's thread
 * gathers the lines due at each tick into a single datagram. The mutex guards `stopped_` alone,
 * and the thread holds it only to test that flag and to wait. Stopping or the destructor sets the
 * flag, wakes the thread and joins it.
 */
#include "internal/app/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "service/base/text/decimal.h"

namespace app {
namespace {

std::string StatusText(const Health* health) {
  if (health == nullptr) return "serving";
  const HealthReport report = health->Check();
  if (report.reasons.empty()) return "serving, healthy";
  std::string text = "serving, unavailable:";
  for (std::size_t i = 0; i < report.reasons.size(); ++i) {
    // Two reasons a and b give "serving, unavailable: a; b".
    text += (i == 0 ? " " : "; ") + report.reasons[i];
  }
  return text;
}

}  // namespace

NotifyTarget NotifyTargetOf(const char* notify_socket, const char* watchdog_usec,
                            const char* watchdog_pid, int self) {
  NotifyTarget target;
  // Null is tested before the first character is read. A name as long as sun_path is refused too,
  // which leaves room for the terminating zero.
  if (notify_socket == nullptr || (notify_socket[0] != '/' && notify_socket[0] != '@') ||
      std::strlen(notify_socket) < 2 ||
      std::strlen(notify_socket) >= sizeof(sockaddr_un::sun_path)) {
    return target;
  }
  target.socket = notify_socket;
  const std::optional<long long> pid = svc::text::ParseDecimal<long long>(watchdog_pid);
  const std::optional<long long> usec = svc::text::ParseDecimal<long long>(watchdog_usec);
  // An unset pid means the watchdog is ours. A malformed one parses to an empty optional, which
  // equals no number, so the watchdog stays off.
  const bool ours = watchdog_pid == nullptr || pid == self;
  if (ours && usec && *usec > 0) target.watchdog = std::chrono::microseconds(*usec);
  return target;
}

NotifyTarget TakeNotifyTarget() {
  // The socket name is copied into the target before unsetenv, after which the pointers from
  // getenv may no longer be valid.
  NotifyTarget target = NotifyTargetOf(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                                       std::getenv("WATCHDOG_PID"), static_cast<int>(::getpid()));
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return target;
}

bool Notify(const std::string& socket, std::string_view message) {
  if (socket.empty() || socket.size() >= sizeof(sockaddr_un::sun_path)) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  if (socket.front() == '@') address.sun_path[0] = '\0';  // an abstract name
  // For an abstract name each byte within the length belongs to the name, so no terminator may be
  // counted: "@notify" takes 7 bytes, the first now zero. A path counts its terminator: "/n" takes
  // 3.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() +
                                             (socket.front() == '@' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

Supervisor::Supervisor(NotifyTarget target, std::shared_ptr<const bll::Task> task,
                       std::shared_ptr<const svc::httpserver::Server> server,
                       std::shared_ptr<const Health> health)
    : target_(std::move(target)),
      task_(std::move(task)),
      server_(std::move(server)),
      health_(std::move(health)) {}

Supervisor::~Supervisor() {
  {
    // Set under the mutex, so the change cannot fall between the thread's test of the flag and its
    // wait. The join comes after the lock is released, because the thread must take the mutex
    // again to finish.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Supervisor::Start() {
  // A thread that is already running is kept; assigning over a joinable std::thread would end the
  // process.
  if (target_.socket.empty() || thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void Supervisor::Stopping() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  // Sent after the join, so no READY, STATUS or WATCHDOG line of the thread can follow it.
  Notify(target_.socket, "STOPPING=1\nSTATUS=stopping");
}

void Supervisor::Run() {
  using Clock = std::chrono::steady_clock;
  // The refresh loop's clock, by which its status is told.
  const svc::clock::Clock& clock = *task_->clock();
  bool ready = false;
  std::string status;
  // Due at once, so the first keep-alive can go out in the same datagram as READY=1.
  Clock::time_point next_keep_alive = clock.Steady();
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    // Released while the service is examined and the message sent, so that Stopping can set the
    // flag meanwhile.
    lock.unlock();
    const Clock::time_point now = clock.Steady();
    std::string message;
    if (!ready && server_->Accepting()) {
      ready = true;
      message += "READY=1\n";
    }
    if (ready) {
      std::string current = StatusText(health_.get());
      // `status` starts empty and StatusText never returns empty text, so the first verdict goes
      // out together with READY=1.
      if (current != status) {
        status = std::move(current);
        message += "STATUS=" + status + "\n";
      }
      // Only the loops' fields are filled in; LoopProblems looks at nothing else.
      HealthInputs loops;
      loops.refresh = task_->Status();
      loops.loops = server_->Loops();
      loops.stalled = server_->StalledLoops(Health::kStalledLoop);
      if (target_.watchdog.count() > 0 && now >= next_keep_alive &&
          LoopProblems(loops, now).empty()) {
        message += "WATCHDOG=1\n";
        // A watchdog of 30s gives a keep-alive every 10s. While a loop has problems this line is
        // not reached, so the keep-alive stays due and goes out at the first tick that finds the
        // loops running.
        next_keep_alive = now + target_.watchdog / 3;
      }
    }
    if (!message.empty()) Notify(target_.socket, message);
    // Waits a tick, or less when a keep-alive is due sooner.
    auto pause = std::chrono::duration_cast<Clock::duration>(kTick);
    const Clock::time_point after = clock.Steady();
    // A watchdog of 500ms needs a keep-alive about every 167ms, which is shorter than kTick, so
    // the wait is cut. The time is read anew because the checks and the sending took some of it.
    if (ready && target_.watchdog.count() > 0 && next_keep_alive > after) {
      pause = std::min(pause, next_keep_alive - after);
    }
    lock.lock();
    // The flag is tested before waiting, so a stop requested while the mutex was free ends the
    // loop without another tick.
    changed_.wait_for(lock, pause, [this] { return stopped_; });
  }
}

}  // namespace app
