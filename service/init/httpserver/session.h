// Connections of the HTTP server. Each accepted connection is a Session: one coroutine on the
// connection's own strand that reads a request, runs it through the engine and writes the answer,
// as long as keep-alive holds. Sessions register with the SessionRegistry so that a graceful
// shutdown can count the connections serving a request and close those waiting for one.
// A malformed request is answered 400, an oversized header 431, an oversized body 413, an HTTP
// version other than 1.x 505; the connection is then closed. An exception escaping the chain
// closes its connection only. Slow or vanished clients suspend only their own coroutine.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "service/web/router/engine.h"

namespace svc::httpserver {

class SessionRegistry;

// What every session shares: read-only after start, except for the shutdown flag.
struct ServerShared {
  std::shared_ptr<const router::Engine> engine;
  // Set once by the graceful shutdown: keep-alive off, connections close after their request.
  std::atomic<bool> shutting_down{false};
  SessionRegistry* registry = nullptr;
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  enum class State : unsigned char { kWaiting, kServing };

  explicit SessionBase(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~SessionBase() = default;

  // Closes the socket if the session is not serving a request; runs on the session's strand.
  virtual void CloseIfWaiting() = 0;

  [[nodiscard]] State state() const { return state_.load(std::memory_order_acquire); }
  [[nodiscard]] const boost::asio::any_io_executor& strand() const { return strand_; }

 protected:
  void set_state(State state) { state_.store(state, std::memory_order_release); }

 private:
  friend class SessionRegistry;
  boost::asio::any_io_executor strand_;
  std::atomic<State> state_{State::kWaiting};
  SessionBase* prev_ = nullptr;
  SessionBase* next_ = nullptr;
};

// The live sessions. Adding and removing happen once per connection (not per request).
class SessionRegistry {
 public:
  void Add(SessionBase* session);
  void Remove(SessionBase* session);
  // Asks every session that waits for a request to close; returns the number serving one.
  [[nodiscard]] std::size_t CloseWaitingAndCountServing();
  [[nodiscard]] std::size_t Size();

 private:
  std::mutex mutex_;
  SessionBase* head_ = nullptr;
  std::size_t size_ = 0;
};

// Starts serving a freshly accepted socket (whose executor is its own strand) in plain HTTP or,
// with a TLS context, in HTTPS after the handshake.
void StartSession(boost::asio::ip::tcp::socket socket, ServerShared& shared,
                  boost::asio::ssl::context* tls);

}  // namespace svc::httpserver
