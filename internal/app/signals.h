// The stop-signal queue of the process: hang-up, interrupt, terminate and quit are blocked in
// the calling thread (and so in every thread started after it) and delivered by a listener thread
// into a queue that holds one pending signal; a signal arriving while one is pending is dropped.
// Create it on the main thread before any other thread exists.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace app {

class SignalQueue {
 public:
  SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until a signal is pending and takes it.
  int Wait();

  // The name a signal is logged under: "hangup", "interrupt", "quit", "terminated".
  static std::string Name(int signal);

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<int> pending;
  };
  // Shared with the listener thread, which outlives the queue object.
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace app
