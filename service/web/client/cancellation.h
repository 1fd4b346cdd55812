// Lets the owner of an outbound exchange give it up from outside, for instance when its caller
// went away: Cancel() runs the closer of the exchange's current step (which closes the socket or
// cancels the name lookup, so that the pending operation fails at once), and every later step
// sees Cancelled() and fails without starting. Used on the exchange's executor only.
#pragma once

#include <functional>
#include <utility>

namespace svc::client {

class Cancellation {
 public:
  void Cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (auto closer = std::exchange(closer_, nullptr)) closer();
  }
  [[nodiscard]] bool Cancelled() const { return cancelled_; }

  // What Cancel runs from now on (replacing the earlier closer); null for nothing.
  void SetCloser(std::function<void()> closer) { closer_ = std::move(closer); }

 private:
  bool cancelled_ = false;
  std::function<void()> closer_;
};

// The error text of an exchange given up by its owner.
inline constexpr const char* kCanceledText = "context canceled";

}  // namespace svc::client
