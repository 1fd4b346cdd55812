// Connections of the HTTP server. Each accepted connection is a Session: one coroutine on the
// connection's own strand that reads a request, runs it through the engine and writes the answer,
// as long as keep-alive holds. Sessions register with the SessionRegistry so that a graceful
// shutdown can count the connections serving a request and close those waiting for one.
// A malformed request is answered 400, an oversized header or header field 431, an oversized
// body 413, an HTTP version other than 1.x 505; the connection is then closed. An exception
// escaping the chain closes its connection only. Every wait on the client has a deadline (TLS
// handshake, request header, body progress, answer write progress, keep-alive idleness; see
// Timeouts): the server's sweeper closes a connection whose deadline has passed.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "service/web/httpserver/io_deadline.h"
#include "service/web/router/engine.h"

namespace svc::httpserver {

class SessionRegistry;

// The deadlines of a connection's waits on its client; 0 means none.
struct Timeouts {
  std::chrono::nanoseconds tls_handshake{0};
  std::chrono::nanoseconds read_header{0};  // from accept, or a request's first byte, to its end
  std::chrono::nanoseconds body_read{0};    // between two pieces of a request body
  std::chrono::nanoseconds write{0};        // for one write of the answer to complete
  std::chrono::nanoseconds idle{0};         // between an answer and the next request
};

// What every session shares: read-only after start, except for the shutdown flag.
struct ServerShared {
  std::shared_ptr<const router::Engine> engine;
  Timeouts timeouts;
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
  // Closes the socket (its pending operation fails) when the I/O deadline has passed; runs on the
  // session's strand, where the deadline is set, so a wait that ended meanwhile is left alone.
  void CloseIfExpired() {
    if (deadline_.Passed(IODeadline::Now())) CloseSocket();
  }

  [[nodiscard]] State state() const { return state_.load(std::memory_order_acquire); }
  [[nodiscard]] const boost::asio::any_io_executor& strand() const { return strand_; }
  [[nodiscard]] IODeadline& deadline() { return deadline_; }

 protected:
  virtual void CloseSocket() = 0;
  void set_state(State state) { state_.store(state, std::memory_order_release); }

 private:
  friend class SessionRegistry;
  boost::asio::any_io_executor strand_;
  std::atomic<State> state_{State::kWaiting};
  IODeadline deadline_;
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
  // Asks every session whose I/O deadline has passed to close; returns how many were asked.
  std::size_t CloseExpired();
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
