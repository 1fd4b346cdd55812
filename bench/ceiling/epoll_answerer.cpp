// The ceiling of the not-found path: a bare epoll server that answers every request head with the
// bytes of nimbrel's not-found answer (404, Date, its Content-Type, Content-Length and the body
// {"code":404,"message":"资源不存在"}), for bench/compare to state beside nginx. It does nothing
// else a server does: no routing, no access log, no trace id, no time-outs.
//
// Usage: epoll_answerer PORT [THREADS]   (listens on 127.0.0.1:PORT; THREADS: one per core)
//
// Each thread has its own SO_REUSEPORT listener and its own level-triggered epoll; sockets are
// non-blocking and each connection has a fixed input and output buffer. Every complete head in the
// input is answered in order (pipelining); while the output is full the connection waits for room
// and reads nothing. A connection is closed when its peer closes it or on an error, on a head
// larger than the input buffer, on a request with a body (a Content-Length other than 0, or a
// Transfer-Encoding: not supported), and after the answer to an HTTP/1.0 or "Connection: close"
// request. SIGTERM or SIGINT stops it (exit status 0); a bad argument or a port it cannot listen
// on ends it at start with status 2 or 1.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kBody = R"({"code":404,"message":"资源不存在"})";
constexpr std::size_t kInputSize = 2048;   // the largest request head, with what follows it
constexpr std::size_t kOutputSize = 2048;  // answers not yet written (12 of them)
constexpr int kEventsPerWait = 256;

// The answer's bytes, remade when the second of its Date changes.
class Answer {
 public:
  std::string_view Bytes() const { return {text_, size_}; }

  void Refresh() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    if (now == second_) return;
    second_ = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    int size = std::snprintf(
        text_, sizeof(text_),
        "HTTP/1.1 404 Not Found\r\nDate: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n"
        "Content-Type: application/json; charset=utf-8\r\nContent-Length: %zu\r\n\r\n%.*s",
        kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
        tm.tm_sec, kBody.size(), static_cast<int>(kBody.size()), kBody.data());
    size_ = static_cast<std::size_t>(size);
  }

 private:
  std::time_t second_ = -1;
  char text_[256];
  std::size_t size_ = 0;
};

bool NameIs(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() && strncasecmp(name.data(), lower.data(), name.size()) == 0;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

enum class Verdict { kAnswer, kAnswerAndClose, kRefuse };

// What a complete head (up to, not with, its blank line) asks for.
Verdict Judge(std::string_view head) {
  std::size_t end = head.find("\r\n");
  bool close = head.substr(0, end).ends_with(" HTTP/1.0");
  while (end != std::string_view::npos) {
    std::size_t start = end + 2;
    end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
    if (NameIs(name, "transfer-encoding")) return Verdict::kRefuse;
    if (NameIs(name, "content-length") && value != "0") return Verdict::kRefuse;
    if (NameIs(name, "connection") && NameIs(value, "close")) close = true;
  }
  return close ? Verdict::kAnswerAndClose : Verdict::kAnswer;
}

struct Connection {
  bool writing = false;  // waiting for room to write (EPOLLOUT) instead of for input (EPOLLIN)
  bool closing = false;  // the last answer is in the output: close once it is written
  std::size_t in_size = 0;
  std::size_t out_begin = 0, out_end = 0;
  char in[kInputSize];  // left uninitialised: only the bytes received touch memory
  char out[kOutputSize];
};

enum class Heads { kAllAnswered, kOutputFull, kRefused };

// Moves the answers to the complete heads of the input into the output, while it has room.
Heads AnswerHeads(Connection& c, std::string_view answer) {
  std::size_t begin = 0;
  Heads result = Heads::kAllAnswered;
  while (!c.closing) {
    std::string_view rest(c.in + begin, c.in_size - begin);
    std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (c.in_size - begin == kInputSize) result = Heads::kRefused;  // the head is too large
      break;
    }
    if (kOutputSize - c.out_end < answer.size()) {
      result = Heads::kOutputFull;
      break;
    }
    Verdict verdict = Judge(rest.substr(0, end));
    if (verdict == Verdict::kRefuse) return Heads::kRefused;
    std::memcpy(c.out + c.out_end, answer.data(), answer.size());
    c.out_end += answer.size();
    c.closing = verdict == Verdict::kAnswerAndClose;
    begin += end + 4;
  }
  std::memmove(c.in, c.in + begin, c.in_size - begin);
  c.in_size -= begin;
  return result;
}

// Writes what the output holds; false on an error of the socket.
bool Flush(int fd, Connection& c) {
  while (c.out_begin < c.out_end) {
    ssize_t n = ::send(fd, c.out + c.out_begin, c.out_end - c.out_begin, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.out_begin += static_cast<std::size_t>(n);
  }
  c.out_begin = c.out_end = 0;
  return true;
}

// One event loop: a listener and its connections, stopped when the stop descriptor is readable.
class Loop {
 public:
  Loop(int listener, int stop) : listener_(listener), stop_(stop), epoll_(::epoll_create1(0)) {}
  ~Loop() {
    for (int fd = 0; fd < static_cast<int>(connections_.size()); ++fd) {
      if (connections_[fd]) ::close(fd);
    }
    ::close(listener_);
    ::close(epoll_);
  }

  // False when the loop could not be set up.
  bool Start() {
    return epoll_ >= 0 && Watch(EPOLL_CTL_ADD, listener_, EPOLLIN) &&
           Watch(EPOLL_CTL_ADD, stop_, EPOLLIN);
  }

  void Run() {
    epoll_event events[kEventsPerWait];
    for (;;) {
      int count = ::epoll_wait(epoll_, events, kEventsPerWait, -1);
      if (count < 0 && errno != EINTR) return;
      answer_.Refresh();
      for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_) return;
        if (fd == listener_) {
          Accept();
        } else if (Connection* c = connections_[fd].get(); c && !Serve(fd, *c)) {
          Close(fd);
        }
      }
    }
  }

 private:
  bool Watch(int operation, int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return ::epoll_ctl(epoll_, operation, fd, &event) == 0;
  }

  // Takes every waiting connection. When out of descriptors or memory the rest stay queued and
  // the listener is tried again at the next wait.
  void Accept() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (static_cast<std::size_t>(fd) >= connections_.size()) connections_.resize(fd + 1024);
      connections_[fd].reset(new Connection);
      if (!Watch(EPOLL_CTL_ADD, fd, EPOLLIN)) Close(fd);
    }
  }

  void Close(int fd) {
    connections_[fd].reset();
    ::close(fd);
  }

  // Reads what came (unless waiting to write), answers it and writes; false when the connection
  // is to be closed.
  bool Serve(int fd, Connection& c) {
    if (!c.writing) {
      ssize_t n = ::recv(fd, c.in + c.in_size, kInputSize - c.in_size, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.in_size += static_cast<std::size_t>(n);
    }
    for (;;) {
      Heads heads = AnswerHeads(c, answer_.Bytes());
      if (heads == Heads::kRefused || !Flush(fd, c)) return false;
      if (c.out_begin != c.out_end) break;  // the socket is full: wait for room
      if (c.closing) return false;
      if (heads == Heads::kAllAnswered) break;
    }
    bool writing = c.out_begin != c.out_end;
    if (writing != c.writing) {
      c.writing = writing;
      return Watch(EPOLL_CTL_MOD, fd, writing ? EPOLLOUT : EPOLLIN);
    }
    return true;
  }

  int listener_;
  int stop_;
  int epoll_;
  Answer answer_;
  std::vector<std::unique_ptr<Connection>> connections_;  // by descriptor
};

int Listen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ParseNumber(const char* text, unsigned& value) {
  const char* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, value);
  return error == std::errc() && stop == end;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (argc < 2 || argc > 3 || !ParseNumber(argv[1], port) || port == 0 || port > 65535 ||
      (argc == 3 && (!ParseNumber(argv[2], threads) || threads == 0 || threads > 256))) {
    std::fprintf(stderr, "usage: epoll_answerer PORT [THREADS]\n");
    return 2;
  }
  // As many connections as the hard limit allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The signals are taken by sigwait below; every thread inherits them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // One descriptor readable for every loop once written (level-triggered): the stop.
  int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::vector<std::unique_ptr<Loop>> loops;
  for (unsigned i = 0; i < threads; ++i) {
    int listener = Listen(static_cast<std::uint16_t>(port));
    if (listener < 0 || stop < 0) {
      std::fprintf(stderr, "epoll_answerer: cannot listen on 127.0.0.1:%u: %s\n", port,
                   std::strerror(errno));
      return 1;
    }
    loops.push_back(std::make_unique<Loop>(listener, stop));
    if (!loops.back()->Start()) {
      std::fprintf(stderr, "epoll_answerer: epoll: %s\n", std::strerror(errno));
      return 1;
    }
  }
  std::vector<std::thread> running;
  for (auto& loop : loops) running.emplace_back([&loop] { loop->Run(); });
  std::printf("epoll_answerer: 127.0.0.1:%u, %u threads\n", port, threads);
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::uint64_t one = 1;
  if (::write(stop, &one, sizeof(one)) != sizeof(one)) return 1;
  for (auto& thread : running) thread.join();
  return 0;
}
