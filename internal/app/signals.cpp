#include "internal/app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace app {
namespace {

// Subscribed in this order: hang-up, interrupt, terminate, quit.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, signal);
  return set;
}

}  // namespace

SignalQueue::SignalQueue() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The listener lives as long as the process: sigwait cannot be interrupted cleanly.
  std::thread([slot = slot_, set] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      std::lock_guard lock(slot->mutex);
      if (slot->pending) continue;  // one slot: a signal arriving while one is pending is dropped
      slot->pending = signal;
      slot->ready.notify_one();
    }
  }).detach();
}

int SignalQueue::Wait() {
  std::unique_lock lock(slot_->mutex);
  slot_->ready.wait(lock, [this] { return slot_->pending.has_value(); });
  int signal = *slot_->pending;
  slot_->pending.reset();
  return signal;
}
std::string SignalQueue::Name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace app
