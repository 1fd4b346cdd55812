// Connections of the HTTP server. Each accepted connection is a Session: one coroutine on the
// event loop that accepted it, which reads a request, runs it through the engine and writes the
// answer, as long as keep-alive holds; the connection never leaves that loop, so nothing of it
// is shared between threads. A session keeps its parser's storage and its response writer from
// one request to the next. While a plain-HTTP connection waits for its next request it holds no
// read or answer buffer: it lends both to its loop's spares (buffers::SpareBuffers) and reads the
// first bytes into a 256-byte array of its own, then takes a read buffer back when they arrive and
// an answer buffer when it answers. A TLS connection keeps its buffers.
// A malformed request is answered 400, an oversized header or header field 431, an oversized
// body 413, an HTTP version other than 1.x 505; the connection is then closed. An exception
// escaping the chain closes its connection only. Every wait on the client has a deadline (TLS
// handshake, request header, body progress, answer write progress, keep-alive idleness; see
// Timeouts): the loop's sweeper closes a connection whose deadline has passed.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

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

// What every session of the server shares: read-only after start, except the two atomics.
struct ServerShared {
  std::shared_ptr<const router::Engine> engine;
  Timeouts timeouts;
  // Set once by the graceful shutdown: keep-alive off, connections close after their request.
  std::atomic<bool> shutting_down{false};
  // Connections open on every loop (the connection limit counts them).
  std::atomic<std::size_t> open{0};
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  enum class State : unsigned char { kWaiting, kServing };

  explicit SessionBase(SessionRegistry& registry) : registry_(registry) {}
  virtual ~SessionBase() = default;

  // Closes the socket if the session is not serving a request and has been waiting since before
  // `since` (IODeadline::Now() time; the largest value: however briefly).
  void CloseIfWaiting(std::int64_t since) {
    if (state_ != State::kServing && waiting_since_ < since) CloseSocket();
  }
  // Closes the socket (its pending operation fails) when the I/O deadline has passed.
  void CloseIfExpired(std::int64_t now) {
    if (deadline_.Passed(now)) CloseSocket();
  }

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] IODeadline& deadline() { return deadline_; }

 protected:
  virtual void CloseSocket() = 0;
  void set_state(State state);
  [[nodiscard]] SessionRegistry& registry() { return registry_; }

 private:
  friend class SessionRegistry;
  SessionRegistry& registry_;
  State state_ = State::kWaiting;
  std::int64_t waiting_since_ = IODeadline::Now();  // when it last began to wait
  IODeadline deadline_;
  SessionBase* prev_ = nullptr;
  SessionBase* next_ = nullptr;
};

// The live sessions of one event loop. Used on that loop's thread only, except `Serving()`,
// which any thread may read.
class SessionRegistry {
 public:
  void Add(SessionBase* session);
  void Remove(SessionBase* session);
  // Closes every session that waits for a request, or only those waiting since before `since`
  // (an IODeadline::Now() time).
  void CloseWaiting(std::int64_t since = std::numeric_limits<std::int64_t>::max());
  // Closes every session whose I/O deadline has passed.
  void CloseExpired();
  [[nodiscard]] std::size_t Size() const { return size_; }
  // The number of sessions serving a request now.
  [[nodiscard]] std::size_t Serving() const { return serving_.load(std::memory_order_acquire); }

 private:
  friend class SessionBase;
  SessionBase* head_ = nullptr;
  std::size_t size_ = 0;
  std::atomic<std::size_t> serving_{0};
};

// Starts serving a freshly accepted socket on its loop, in plain HTTP or, with a TLS context, in
// HTTPS after the handshake.
void StartSession(boost::asio::ip::tcp::socket socket, ServerShared& shared,
                  SessionRegistry& registry, boost::asio::ssl::context* tls);

}  // namespace svc::httpserver
