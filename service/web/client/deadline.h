// A time limit for a run of asynchronous operations (none for a timeout of 0 or less): when it
// passes before Finish, on_timeout runs (it closes or cancels what the operations use, so they end
// with an error) and TimedOut() turns true. The timer's handler runs on the given executor, so on a
// strand it never races with the operations' owner. Not thread-safe.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace svc::client {

class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor,
           std::chrono::steady_clock::duration timeout, std::function<void()> on_timeout)
      : state_(std::make_shared<State>(executor)) {
    if (timeout <= std::chrono::steady_clock::duration::zero()) {
      state_->finished = true;
      return;
    }
    state_->timer.expires_after(timeout);
    state_->timer.async_wait(
        [state = state_, on_timeout = std::move(on_timeout)](const boost::beast::error_code& ec) {
          if (ec || state->finished) return;
          state->timed_out = true;
          on_timeout();
        });
  }
  ~Deadline() { Finish(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Finish() {
    if (state_->finished) return;
    state_->finished = true;
    state_->timer.cancel();
  }
  [[nodiscard]] bool TimedOut() const { return state_->timed_out; }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    bool finished = false;
    bool timed_out = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace svc::client
