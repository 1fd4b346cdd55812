// Idle keep-alive connections, one pool per event loop (an Asio service of the loop's
// io_context: its connections are closed when the context shuts down). A connection is idle
// from Put until Take hands it out again; at most `max_idle` connections are kept (the least
// recently idled one is closed to make room), and each is closed after `idle_timeout` without
// use (checked by one timer per pool, to within a second). Used only on its loop's thread: no
// lock.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/web/client/connection.h"

namespace svc::client {

class ConnectionPool : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit ConnectionPool(net::execution_context& context) : service(context) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The pool of the context that runs executor.
  [[nodiscard]] static ConnectionPool& For(const net::any_io_executor& executor);

  // The most recently idled connection for key that still looks alive (stale ones are closed),
  // or null.
  [[nodiscard]] std::shared_ptr<Connection> Take(std::string_view key);
  // Keeps a connection for later requests to key; the expiry timer runs on executor.
  void Put(std::string key, std::shared_ptr<Connection> connection,
           const net::any_io_executor& executor, std::size_t max_idle,
           std::chrono::steady_clock::duration idle_timeout);
  [[nodiscard]] std::size_t IdleCount() const { return idle_.size(); }

 private:
  struct Idle {
    std::string key;
    std::shared_ptr<Connection> connection;
    std::chrono::steady_clock::time_point expires;
  };
  void shutdown() override;
  // Closes the expired connections and waits again while any is left.
  void Sweep();

  std::vector<Idle> idle_;  // least recently idled first
  std::optional<net::steady_timer> sweeper_;
  bool sweeping_ = false;
};

}  // namespace svc::client
