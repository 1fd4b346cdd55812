// Idle keep-alive connections, one pool per execution context (an Asio service: its connections
// are closed when the context shuts down). A connection is idle from Put until Take hands it out
// again; at most `max_idle` connections are kept (the least recently used one is closed to make
// room), and each is closed after `idle_timeout` without use. Thread-safe.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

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
  [[nodiscard]] std::shared_ptr<Connection> Take(const std::string& key);
  // Keeps a connection for later requests to key; its idle timer runs on executor.
  void Put(const std::string& key, std::shared_ptr<Connection> connection,
           const net::any_io_executor& executor, std::size_t max_idle,
           std::chrono::steady_clock::duration idle_timeout);
  [[nodiscard]] std::size_t IdleCount();

 private:
  struct Idle {
    std::uint64_t serial;
    std::string key;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<net::steady_timer> timer;
  };
  void shutdown() override;
  void Expire(std::uint64_t serial);

  std::mutex mutex_;
  std::list<Idle> idle_;  // least recently idled first
  std::uint64_t next_serial_ = 0;
};

}  // namespace svc::client
