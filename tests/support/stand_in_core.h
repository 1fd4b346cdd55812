// A stand-in for the platform's core service on a free 127.0.0.1 port: every complete request
// head (requests without a body, as the node query forwards are) gets the same 200 answer with a
// JSON body, on keep-alive connections. One thread polls at most kMaxConnections connections,
// each with a fixed buffer, so serving allocates nothing once started: a process that counts its
// allocations sees only its own. A connection beyond that number, or whose head outgrows its
// buffer, is closed. Failing to listen throws std::runtime_error. The destructor stops the thread
// and closes every socket.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

class StandInCore {
 public:
  static constexpr int kMaxConnections = 32;
  static constexpr std::size_t kBufferSize = 16 * 1024;

  // Serves `body` with Content-Type "application/json; charset=utf-8".
  explicit StandInCore(std::string body);
  ~StandInCore();
  StandInCore(const StandInCore&) = delete;
  StandInCore& operator=(const StandInCore&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  struct Connection {
    int fd = -1;
    std::size_t used = 0;
    std::unique_ptr<char[]> buffer;
  };

  void Run();
  void Accept();
  void Serve(Connection& c);
  static void Close(Connection& c);

  std::string body_;
  std::string answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  Connection connections_[kMaxConnections];
  std::thread thread_;
};

}  // namespace testsupport
