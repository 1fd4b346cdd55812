// The name refresh task: from Start until Cancel, a thread of its own repeats a pass over the
// collection "node" of its database, writing into "_name" of every node whose name ends in
// "-<integer>" the same name with that number zero-padded to `width` digits (three unless
// configured wider), pausing `interval` between passes. Failures are logged, never returned. Cancel
// cuts a pause short; a pass that is running finishes first (the driver cannot be interrupted), so
// Join takes a deadline. Options make the passes bulk (b_bulk.h) and shared among instances by a
// lease (b_lease.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/app/bll/b_progress.h"
#include "internal/app/bll/b_schedule.h"
#include "service/base/clock/clock.h"
#include "service/base/errors/result.h"
#include "service/store/client.h"

namespace app::bll {

// How many digits the number of a sortable name has at least: three, the historical form, unless
// the operator widens it (Refresh.Width), up to twenty (the longest 64-bit number has 19).
inline constexpr int kNameWidth = 3;
inline constexpr int kMaxNameWidth = 20;

// The sortable form of a stored name: the parts after splitting at every "-", the last one parsed
// as a signed 64-bit decimal and written with at least `width` digits (zeros on the left, never
// cut; a width outside kNameWidth..kMaxNameWidth counts as the nearer bound). Nothing when the
// name has no "-" at all; the parser's error when the last part is not such a number.
[[nodiscard]] svc::errors::Result<std::optional<std::string>> MakeSortableName(
    const std::string& name, int width = kNameWidth);

// The width a configured Refresh.Width stands for: 0 (absent) is kNameWidth, kNameWidth to
// kMaxNameWidth is itself; anything else is refused with a message naming the key and the range.
[[nodiscard]] svc::errors::Result<int> NameWidth(int configured);

// Called on the task's thread after every pass of the loop.
using PassObserver = std::function<void(const PassStats&)>;

// What the refresh loop last told about itself (for the health check); its times are the steady
// time of the task's clock (TaskOptions::clock).
struct LoopStatus {
  enum class State {
    kStarting,  // the loop has not begun its first round
    kWorking,   // taking or renewing the lease, or running a pass: database calls
    kWaiting,   // pausing until `until`
    kEnded,     // cancelled and ended
  };
  State state = State::kStarting;
  SteadyTime since{};    // when it entered the state
  SteadyTime until{};    // kWaiting: when the pause ends
  bool lease = false;    // passes run only under the refresh lease
  bool holder = false;   // with the lease: this instance holds it
  std::string instance;  // with the lease: this instance's id
  std::string other;     // with the lease: the other holder last seen, if any
};

struct TaskOptions {
  std::chrono::nanoseconds interval{0};  // pause between two passes (0 or less: none)
  std::int32_t batch = 0;                // above 0: bulk passes with this many nodes per write
  int width = kNameWidth;                // digits of the number in "_name" at least
  std::chrono::nanoseconds lease{0};     // above 0: passes only while holding the refresh lease
  PassObserver observer;                 // told about every pass of the loop (may be empty)
  std::shared_ptr<const svc::clock::Clock> clock = svc::clock::System();  // times the loop
};

class Task {
 public:
  // db: the store client (shared); database: the database holding "node".
  Task(std::shared_ptr<svc::store::Client> db, std::string database, TaskOptions options);
  // Cancels the loop; waits for it only when it has already ended (see Join).
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // One refresh pass (serial, or in bulk when the task has a batch size). The error is null unless
  // the node list cannot be read.
  [[nodiscard]] svc::errors::Error updateName() const;

  // Starts the loop in its thread and returns at once (the first pass begins at once). Once.
  void updateNameTask();
  // Asks the loop to end: a pause ends at once, a running pass first finishes; the loop then
  // logs "更新名称退出". Returns at once.
  void Cancel();
  // Waits until the loop has ended or the deadline has passed; true when it has ended (its
  // thread is then joined).
  [[nodiscard]] bool Join(std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] std::chrono::nanoseconds lease_length() const { return options_.lease; }

  // The loop's latest status; safe from any thread.
  [[nodiscard]] LoopStatus Status() const;
  // The clock that times the loop (and its status).
  [[nodiscard]] const std::shared_ptr<const svc::clock::Clock>& clock() const {
    return options_.clock;
  }

 private:
  // What the loop's thread shares with the task (and keeps alive should the task go first).
  struct Loop {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    bool ended = false;
    LoopStatus status;
  };

  std::shared_ptr<svc::store::Client> db_;
  std::string database_;
  TaskOptions options_;
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
  std::thread thread_;
};

// Creates the task and starts its loop; the clean-up cancels it without waiting, or with the
// lease on, waits up to a second for the loop to end (a pass in flight stops at its next write)
// so that it gives the lease up.
[[nodiscard]] svc::errors::Result<svc::errors::Built<std::shared_ptr<Task>>> NewTask(
    std::shared_ptr<svc::store::Client> db, std::string database, TaskOptions options);

}  // namespace app::bll
