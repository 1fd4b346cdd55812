/*
 * Tests how the notification target is read from the variables' values and how a datagram reaches
 * its socket. The first test passes the values straight to NotifyTargetOf, so the real environment
 * plays no part. The second binds a socket of its own in the manager's place and sends to it from
 * the same thread, which works because the kernel queues the datagram until it is received.
 */
#include "internal/app/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace app {
namespace {

using namespace std::chrono_literals;

TEST(NotifyTargetOf, SocketAndWatchdogOfThisProcessOnly) {
  struct Case {
    const char* name;
    const char* socket;
    const char* usec;
    const char* pid;
    std::string expected_socket;
    std::chrono::microseconds expected_watchdog;
  };
  // The process is taken to be 77 throughout, so "78" names another one: its socket is kept and
  // only the watchdog is dropped. The intervals are microseconds, so "30000000" is 30s.
  const Case cases[] = {
      {"path and watchdog", "/run/systemd/notify", "30000000", "77", "/run/systemd/notify", 30s},
      {"abstract name, watchdog without pid", "@notify", "500000", nullptr, "@notify", 500ms},
      {"no socket", nullptr, "500000", "77", "", 0us},
      {"empty socket", "", nullptr, nullptr, "", 0us},
      {"relative path", "notify", nullptr, nullptr, "", 0us},
      {"bare @", "@", nullptr, nullptr, "", 0us},
      {"another process's watchdog", "/n", "500000", "78", "/n", 0us},
      {"zero watchdog", "/n", "0", "77", "/n", 0us},
      {"malformed watchdog", "/n", "5s", "77", "/n", 0us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifyTarget target = NotifyTargetOf(c.socket, c.usec, c.pid, 77);
    EXPECT_EQ(target.socket, c.expected_socket);
    EXPECT_EQ(target.watchdog, c.expected_watchdog);
  }
}

// A datagram socket bound where a service manager would listen.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so a path shorter than sun_path is already terminated.
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.front() == '@') address.sun_path[0] = '\0';
    // Must be computed just as Notify does: an abstract name bound with a different length is a
    // different name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                               (name.front() == '@' ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    // Two seconds at most, so a datagram that never arrives makes Receive return empty text and
    // fails the test instead of hanging it.
    timeval timeout{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string Receive() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, OneDatagramToAPathOrAnAbstractName) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("nimbrel-notify-" + std::to_string(::getpid())))
          .string();
  // The process id keeps test runs at the same time from binding the same name.
  const std::string abstract = "@nimbrel-notify-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    // Made anew for each name and closed at the end of the round, so nothing listens by the time
    // of the checks after the loop.
    Listener listener(name);
    ASSERT_TRUE(listener.bound());
    EXPECT_TRUE(Notify(name, "READY=1\nSTATUS=serving"));
    EXPECT_EQ(listener.Receive(), "READY=1\nSTATUS=serving");
  }
  // Closing a socket does not remove its file, and a file left behind would make a later bind to
  // the same path fail.
  std::filesystem::remove(path);
  EXPECT_FALSE(Notify(path, "READY=1"));  // nobody listens there any more
  EXPECT_FALSE(Notify("", "READY=1"));
}

}  // namespace
}  // namespace app
