// libFuzzer target for whole connections: the service's own engine (trace, access log, recovery,
// gzip, the node query route) behind the real HTTP server on loopback, relaying to a scripted
// core service, both in this process. Each input is split into the bytes a client sends and the
// bytes the core answers with; the client then either keeps its side open or half-closes it, and
// reads until the server closes or goes quiet. Whatever the bytes, the process must not crash or
// report a sanitizer error, and the server must go on accepting connections.
//
// Input: byte 0 bit 0 = half-close after sending; bytes 1..3 = length of the client's part
// (little endian); the client's part; the rest is the core's answer.
// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "internal/app/api/a_proxy.h"
#include "internal/app/config/config.h"
#include "internal/app/engine.h"
#include "internal/app/routes/r_api.h"
#include "service/logger/logger.h"
#include "service/web/httpserver/httpserver.h"

namespace {

// Silences the logger: what matters here is that nothing breaks.
class NullOutput : public svc::logger::Output {
 public:
  bool Write(std::string_view, std::string&) override { return true; }
};

int Listen(sockaddr_in* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address->sin_port = 0;
  socklen_t length = sizeof *address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(address), length) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length)) {
    std::perror("listen");
    std::abort();
  }
  return fd;
}

void SetTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The scripted core: reads a request head (or gives up after a short while), writes the current
// answer and closes.
class Core {
 public:
  Core() : fd_(Listen(&address_)) {
    std::thread([this] { Serve(); }).detach();
  }
  [[nodiscard]] int Port() const { return ntohs(address_.sin_port); }
  void SetAnswer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void Serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      std::thread([conn, answer] {
        SetTimeout(conn, SO_RCVTIMEO, std::chrono::milliseconds(200));
        SetTimeout(conn, SO_SNDTIMEO, std::chrono::milliseconds(200));
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20)) {
          const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(conn);
      }).detach();
    }
  }

  sockaddr_in address_{};
  int fd_;
  std::mutex mutex_;
  std::string answer_;
};

struct Harness {
  Harness() {
    svc::logger::SetOutput(std::make_shared<NullOutput>());
    sockaddr_in probe{};
    const int probe_fd = Listen(&probe);  // a free port for the server
    ::close(probe_fd);
    port = ntohs(probe.sin_port);

    const std::string path = "/tmp/nimbrel-connection-fuzz-" + std::to_string(::getpid()) + ".json";
    std::ofstream(path) << R"({"RunMode":"release","CoreAddress":"http://127.0.0.1:)" << core.Port()
                        << R"(","GZIP":{"Enable":true},"HTTP":{"Host":"127.0.0.1","Port":)" << port
                        << R"(,"ReadHeaderTimeout":"300ms","ReadTimeout":"300ms",)"
                        << R"("WriteTimeout":"300ms","IdleTimeout":"300ms",)"
                        << R"("UpstreamResponseHeaderTimeout":"300ms"}})";
    app::config::MustLoad({path});
    std::remove(path.c_str());

    app::routes::Registrar routes(std::make_shared<app::api::Proxy>(
        app::config::C.CoreAddress, std::make_shared<svc::client::Transport>()));
    auto engine = app::InitEngine(routes);
    if (!engine) std::abort();
    stop = svc::httpserver::InitHTTPServer({}, engine.value(), app::config::C.HTTP,
                                           [](const svc::errors::Error&) { std::abort(); })
               .cleanup;
    WaitForServer();
  }

  [[nodiscard]] int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // libFuzzer's alarm signal (for -timeout) can interrupt a connect that has to wait; the
      // connection then completes in the background.
      if (errno != EINTR || !Connected(fd)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
      }
    }
    return fd;
  }

  // Waits up to 5 s for an interrupted connect to finish; sets errno when it failed.
  static bool Connected(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int ready = 0;
    for (int i = 0; i < 50 && (ready = ::poll(&entry, 1, 100)) <= 0; ++i) {
      if (ready < 0 && errno != EINTR) return false;
    }
    if (ready <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    errno = error;
    return error == 0;
  }

  void WaitForServer() const {
    for (int i = 0; i < 500; ++i) {
      const int fd = Connect();
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the server does not accept connections\n");
    std::abort();
  }

  Core core;
  int port = 0;
  std::function<void()> stop;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  constexpr std::size_t kHead = 4;
  if (size < kHead) return 0;
  const bool half_close = (data[0] & 1) != 0;
  const std::size_t declared = data[1] | (data[2] << 8) | (data[3] << 16);
  const std::size_t client_size = std::min(declared, size - kHead);
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string client(bytes + kHead, client_size);
  harness->core.SetAnswer(std::string(bytes + kHead + client_size, size - kHead - client_size));

  const int fd = harness->Connect();
  if (fd < 0) {
    std::fprintf(stderr, "the server stopped accepting connections: %s\n", std::strerror(errno));
    std::abort();
  }
  SetTimeout(fd, SO_SNDTIMEO, std::chrono::milliseconds(500));
  (void)::send(fd, client.data(), client.size(), MSG_NOSIGNAL);
  if (half_close) ::shutdown(fd, SHUT_WR);
  // Until the server closes, or 100 ms pass without a byte (then the client gives up).
  SetTimeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(100));
  char buffer[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
