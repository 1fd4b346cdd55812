// Heap allocations per request on the HTTP hot paths of the running service, process-wide.
//
// Build and run (from the repository root):
//   BUILD_DIR=build NINJA_TARGETS=alloc_nimbrel scripts/build && build/alloc_nimbrel
// Allocation sites instead of the benchmarks (top sites per request, for N requests per path):
//   ALLOC_SITES=2000 build/alloc_nimbrel
//
// The program starts the service's real HTTP server in-process on a free 127.0.0.1 port, with the
// service's own engine assembly (InitEngine: trace, access log, recovery, OPTIONS, the /core/
// routes), configuration loaded by MustLoad from a file in a temporary directory (RunMode
// release, JSON log at info level to a rotated file there, CORS and gzip off) and a stand-in core
// service on another 127.0.0.1 port that answers every request with a fixed ~1 KiB JSON.
// The benchmark thread is a keep-alive client on a raw socket with fixed buffers, so it
// allocates nothing; each iteration sends one request (Host header only) and reads its whole
// answer (Content-Length). Paths:
//   GET /metrics                 404, outside /core/: no trace id, no access-log line
//   GET /core/x                  404 with X-Trace-Id and one access-log line
//   GET /core/node?query=%7B%7D  200, relayed from the stand-in core through the pooled transport
//
// Every form of the global operator new/delete is replaced in this file by one that counts
// allocations and bytes in two atomics. The counters allocs/req and bytes/req are the change of
// the process-wide counts over the timed loop divided by its iterations: they include every
// thread of the process (the server's event loops, the logger), which is the point. Each run
// first sends unmeasured requests on its connection, so one-off allocations (connection state,
// buffers, pools, the upstream connection) are not counted.
//
// ALLOC_SITES=N records a backtrace in operator new (no allocation there: a preallocated table)
// over N requests per path after a warm-up, then groups the allocations by the first function of
// the service on their stack (svc:: or app::, with file and line) and prints the top sites per
// request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/app/api/a_proxy.h"
#include "internal/app/config/config.h"
#include "internal/app/engine.h"
#include "internal/app/injector.h"
#include "internal/app/routes/r_api.h"
#include "service/base/errors/symbolize.h"
#include "service/logger/logger.h"
#include "service/logger/setup.h"
#include "service/web/httpserver/httpserver.h"
#include "tests/support/test_database.h"

// ---------------------------------------------------------------------------------------------
// Counting allocator.

namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};

// Backtrace recording (ALLOC_SITES): a fixed table filled by operator new while `g_recording`.
constexpr int kFrames = 32;
struct StackRecord {
  std::uint32_t depth;
  std::uint32_t size;
  void* frames[kFrames];
};
std::atomic<bool> g_recording{false};
StackRecord* g_records = nullptr;  // malloc'ed, kRecordCapacity entries
constexpr std::size_t kRecordCapacity = 400'000;
std::atomic<std::size_t> g_record_next{0};
thread_local bool t_in_record = false;

void Record(std::size_t size) {
  if (t_in_record) return;
  t_in_record = true;
  const std::size_t slot = g_record_next.fetch_add(1, std::memory_order_relaxed);
  if (slot < kRecordCapacity) {
    StackRecord& r = g_records[slot];
    r.size = static_cast<std::uint32_t>(size);
    r.depth = static_cast<std::uint32_t>(::backtrace(r.frames, kFrames));
  }
  t_in_record = false;
}

inline void Count(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  if (g_recording.load(std::memory_order_relaxed)) [[unlikely]]
    Record(size);
}

void* Allocate(std::size_t size) {
  Count(size);
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  Count(size);
  std::size_t align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) align = sizeof(void*);
  for (;;) {
    void* p = nullptr;
    if (::posix_memalign(&p, align, size == 0 ? 1 : size) == 0) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

void* OrThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return OrThrow(Allocate(size)); }
void* operator new[](std::size_t size) { return OrThrow(Allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {  // a new-handler may throw
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return OrThrow(AllocateAligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return OrThrow(AllocateAligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}

// GCC takes a call of these, once inlined into a caller of the operator new above, for a
// mismatched pair; both sides are malloc/free here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "alloc_nimbrel: %s\n", what.c_str());
  std::exit(1);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The stand-in core service: one thread, poll() over a fixed set of connections with fixed
// buffers; every complete request head gets the same answer. Allocates nothing once started.

class Upstream {
 public:
  static constexpr int kMaxConns = 32;
  static constexpr std::size_t kBuffer = 16 * 1024;

  Upstream() {
    // A JSON array of node records, about 1 KiB.
    std::string body = R"({"code":0,"data":[)";
    for (int i = 1; body.size() < 1000; ++i) {
      if (i > 1) body += ',';
      char record[96];
      std::snprintf(record, sizeof record,
                    R"({"_id":"n%04d","name":"pump-%d","_name":"pump-%03d","online":true})", i, i,
                    i);
      body += record;
    }
    body += "]}";
    body_ = body;
    answer_ =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      Die("stand-in core: cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) Die("stand-in core: pipe");
    for (Conn& c : conns_) c.buffer = std::make_unique<char[]>(kBuffer);
    thread_ = std::thread([this] { Run(); });
  }
  ~Upstream() {
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  struct Conn {
    int fd = -1;
    std::size_t used = 0;
    std::unique_ptr<char[]> buffer;
  };

  void Run() {
    pollfd fds[kMaxConns + 2];
    int owner[kMaxConns + 2];
    for (;;) {
      int n = 0;
      fds[n++] = {wake_[0], POLLIN, 0};
      fds[n++] = {listen_fd_, POLLIN, 0};
      for (int i = 0; i < kMaxConns; ++i) {
        if (conns_[i].fd < 0) continue;
        owner[n] = i;
        fds[n++] = {conns_[i].fd, POLLIN, 0};
      }
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) Accept();
      for (int k = 2; k < n; ++k) {
        if (fds[k].revents != 0) Serve(conns_[owner[k]]);
      }
    }
  }

  void Accept() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    for (Conn& c : conns_) {
      if (c.fd < 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c.fd = fd;
        c.used = 0;
        return;
      }
    }
    ::close(fd);  // more connections than slots
  }

  void Serve(Conn& c) {
    ssize_t n = ::recv(c.fd, c.buffer.get() + c.used, kBuffer - c.used, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return;
      Close(c);
      return;
    }
    c.used += static_cast<std::size_t>(n);
    // Requests without a body (the forwards are GETs): each head ends at an empty line.
    for (;;) {
      std::string_view data(c.buffer.get(), c.used);
      std::size_t end = data.find("\r\n\r\n");
      if (end == std::string_view::npos) break;
      if (!SendAll(c.fd, answer_.data(), answer_.size())) {
        Close(c);
        return;
      }
      std::size_t consumed = end + 4;
      std::memmove(c.buffer.get(), c.buffer.get() + consumed, c.used - consumed);
      c.used -= consumed;
    }
    if (c.used == kBuffer) Close(c);  // a head larger than the buffer
  }

  static void Close(Conn& c) {
    ::close(c.fd);
    c.fd = -1;
    c.used = 0;
  }

  std::string body_;
  std::string answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  Conn conns_[kMaxConns];
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The client: one keep-alive connection, fixed buffers; allocates nothing per request.

struct Answer {
  int status = 0;
  std::string_view head;  // status line and header fields
  std::string_view body;
};

class RawClient {
 public:
  static constexpr std::size_t kBuffer = 64 * 1024;

  explicit RawClient(int port) : buffer_(std::make_unique<char[]>(kBuffer)) {
    const sockaddr_in address = Loopback(port);
    for (auto until = Clock::now() + 5s;;) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
      ::close(fd_);
      fd_ = -1;
      if (Clock::now() > until) Die("cannot connect to the server");
      std::this_thread::sleep_for(10ms);  // the listener task may still be opening its socket
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends the request and reads its whole answer; false (with `error_`) when that fails.
  bool RoundTrip(std::string_view request, Answer& answer) {
    if (!SendAll(fd_, request.data(), request.size())) return Fail("send failed");
    std::size_t used = 0;
    std::size_t head_end = std::string_view::npos;
    std::size_t total = 0;
    for (;;) {
      if (used == kBuffer) return Fail("answer larger than the buffer");
      ssize_t n = ::recv(fd_, buffer_.get() + used, kBuffer - used, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail("connection closed by the server");
      used += static_cast<std::size_t>(n);
      std::string_view data(buffer_.get(), used);
      if (head_end == std::string_view::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end == std::string_view::npos) continue;
        long length = ContentLength(data.substr(0, head_end + 2));
        if (length < 0) return Fail("answer without Content-Length");
        total = head_end + 4 + static_cast<std::size_t>(length);
      }
      if (used < total) continue;
      if (used > total) return Fail("more bytes than one answer");
      answer.head = data.substr(0, head_end + 2);
      answer.body = data.substr(head_end + 4);
      answer.status = data.size() > 12 ? std::atoi(buffer_.get() + 9) : 0;
      return true;
    }
  }

  [[nodiscard]] const char* error() const { return error_; }

  // The value of the header field `name` (case-insensitive), empty when absent.
  static std::string_view Field(std::string_view head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
      std::size_t line = at + 2;
      std::size_t end = head.find("\r\n", line);
      if (end == std::string_view::npos) end = head.size();
      std::string_view field = head.substr(line, end - line);
      if (field.size() > name.size() && field[name.size()] == ':' &&
          std::equal(name.begin(), name.end(), field.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        std::string_view value = field.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return value;
      }
      at = end;
    }
    return {};
  }

 private:
  static long ContentLength(std::string_view head) {
    std::string_view value = Field(head, "Content-Length");
    if (value.empty()) return -1;
    long length = 0;
    for (char ch : value) {
      if (ch < '0' || ch > '9') return -1;
      length = length * 10 + (ch - '0');
    }
    return length;
  }
  bool Fail(const char* error) {
    error_ = error;
    return false;
  }

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  const char* error_ = "";
};

// ---------------------------------------------------------------------------------------------
// The service under test.

struct Path {
  const char* name;     // benchmark name
  std::string request;  // the bytes sent
  int status;           // the expected status
  bool traced;          // answers with X-Trace-Id and writes an access-log line
  bool relayed;         // the body is the stand-in core's
};

std::vector<Path> Paths() {
  auto get = [](const char* target) {
    return std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  return {{"GET /metrics", get("/metrics"), 404, false, false},
          {"GET /core/x", get("/core/x"), 404, true, false},
          {"GET /core/node?query={}", get("/core/node?query=%7B%7D"), 200, true, true}};
}

constexpr std::string_view kNotFoundBody = R"({"code":404,"message":"资源不存在"})";

struct Service {
  std::filesystem::path dir;
  std::filesystem::path log_file;
  std::unique_ptr<Upstream> upstream;
  int port = 0;
  svc::errors::Cleanup stop_http;
  svc::errors::Cleanup stop_logger;
};

Service* g_service = nullptr;

void StartService(Service& s) {
  char dir_template[] = "/tmp/alloc_nimbrel.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) Die("mkdtemp failed");
  s.dir = dir_template;
  s.log_file = s.dir / "nimbrel.log";
  s.upstream = std::make_unique<Upstream>();
  s.port = testsupport::TestDatabase::FreePort();

  // The configuration as production runs it, read by the service's own loader.
  const std::filesystem::path conf = s.dir / "config.json";
  {
    std::ofstream out(conf);
    out << R"({"RunMode": "release", "PrintConfig": false, "Swagger": false, "DB": "bench",)"
        << R"( "RefreshInterval": "1h", "CoreAddress": "http://127.0.0.1:)" << s.upstream->port()
        << R"(", "Log": {"Level": 4, "Format": "json", "Output": "file", "OutputFile": ")"
        << s.log_file.string()
        << R"(", "MaxAge": 0, "RotationTime": 60, "RotationSize": 0, "RotationCount": 7},)"
        << R"( "HTTP": {"Host": "127.0.0.1", "Port": )" << s.port
        << R"(, "ShutdownTimeout": 5, "MaxContentLength": 67108864, "MaxLoggerLength": 4096},)"
        << R"( "CORS": {"Enable": false}, "GZIP": {"Enable": false}})";
  }
  app::config::MustLoad({conf.string()});

  const svc::contextx::Context root = svc::logger::NewTagContext({}, "__main__");
  auto logger = svc::logger::NewLogger(app::config::C.Log);
  if (!logger) Die("logger: " + logger.error()->Error());
  s.stop_logger = logger.value();

  // The wiring of BuildInjector without the document store, which no HTTP path uses.
  auto proxy = std::make_shared<app::api::Proxy>(app::config::C.CoreAddress, app::CoreTransport());
  app::routes::Registrar registrar(proxy);
  auto engine = app::InitEngine(registrar);
  if (!engine) Die("engine: " + engine.error()->Error());

  s.stop_http = svc::httpserver::InitHTTPServer(root, engine.value(), app::config::C.HTTP,
                                                [](const svc::errors::Error& error) {
                                                  Die("serving failed: " + error->Error());
                                                })
                    .cleanup;
}

void StopService(Service& s) {
  s.stop_http();
  s.upstream.reset();
  s.stop_logger();
  std::error_code ignored;
  std::filesystem::remove_all(s.dir, ignored);
}

std::string ReadLog(const Service& s) {
  svc::logger::Flush();
  std::ifstream in(s.log_file);  // the link to the current file
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t CountLines(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// One answer as the path must give it; the reason when it does not.
std::string CheckAnswer(const Path& path, const Answer& a) {
  if (a.status != path.status) return "status " + std::to_string(a.status);
  if (path.relayed) {
    if (a.body != g_service->upstream->body()) return "body differs from the core's";
  } else if (a.body != kNotFoundBody) {
    return "body " + std::string(a.body);
  }
  const bool has_trace = !RawClient::Field(a.head, "X-Trace-Id").empty();
  if (has_trace != path.traced) return has_trace ? "unexpected X-Trace-Id" : "no X-Trace-Id";
  return "";
}

// Before measuring: every path answers as it should, and only /core/ paths are logged.
void CheckService() {
  for (const Path& path : Paths()) {
    const std::string before = ReadLog(*g_service);
    RawClient client(g_service->port);
    Answer answer;
    for (int i = 0; i < 3; ++i) {
      if (!client.RoundTrip(path.request, answer))
        Die(std::string(path.name) + ": " + client.error());
      std::string problem = CheckAnswer(path, answer);
      if (!problem.empty()) Die(std::string(path.name) + ": " + problem);
    }
    // The access-log line is written as the chain unwinds, which may be after the answer left.
    const std::size_t expected = path.traced ? 3 : 0;
    std::size_t logged = 0;
    for (auto until = Clock::now() + 2s;;) {
      std::this_thread::sleep_for(100ms);
      logged = CountLines(ReadLog(*g_service), "[http]") - CountLines(before, "[http]");
      if (logged >= expected || Clock::now() > until) break;
    }
    if (logged != expected) {
      Die(std::string(path.name) + ": " + std::to_string(logged) +
          " access-log lines for 3 requests");
    }
  }
}

constexpr int kWarmup = 500;

void BM_Request(benchmark::State& state, const Path& path) {
  RawClient client(g_service->port);
  Answer answer;
  for (int i = 0; i < kWarmup; ++i) {
    if (!client.RoundTrip(path.request, answer)) {
      state.SkipWithError(client.error());
      return;
    }
  }
  if (std::string problem = CheckAnswer(path, answer); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const std::uint64_t allocations = g_allocations.load();
  const std::uint64_t bytes = g_bytes.load();
  for (auto _ : state) {
    if (!client.RoundTrip(path.request, answer)) {
      state.SkipWithError(client.error());
      break;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  if (iterations > 0) {
    state.counters["allocs/req"] =
        static_cast<double>(g_allocations.load() - allocations) / iterations;
    state.counters["bytes/req"] = static_cast<double>(g_bytes.load() - bytes) / iterations;
  }
}

// ---------------------------------------------------------------------------------------------
// Allocation sites (ALLOC_SITES).

// A function of the service itself (short name, see ShortName).
bool IsServiceFunction(const std::string& short_name) {
  return short_name.rfind("svc::", 0) == 0 || short_name.rfind("app::", 0) == 0;
}

// A demangled name made short enough for a table: template arguments, lambda signatures,
// parameter lists, return types, "(anonymous namespace)::" and ABI tags dropped
// ("svc::middleware::LogRequest", "std::_Rb_tree<>::_M_insert_unique_<>").
std::string ShortName(const std::string& name) {
  std::string text = name;
  for (std::string_view noise : {"(anonymous namespace)::", "[abi:cxx11]"}) {
    for (std::size_t at; (at = text.find(noise)) != std::string::npos;)
      text.erase(at, noise.size());
  }
  auto ends_with = [](const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  std::string out;
  int angle = 0;
  int brace = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '{') {
      if (brace++ == 0 && angle == 0) out += "{lambda}";
      continue;
    }
    if (ch == '}' && brace > 0) {
      --brace;
      continue;
    }
    if (brace > 0) continue;
    if (ch == '<') {
      if (angle++ == 0) out += "<>";
      continue;
    }
    if (ch == '>' && angle > 0) {
      --angle;
      continue;
    }
    if (angle > 0) continue;
    if (ch == '(') {
      if (!ends_with(out, "operator")) break;  // the parameter list
      out += "()";
      ++i;
      continue;
    }
    out += ch;
  }
  // A return type stands before the name, separated by a space ("operator new" has one too).
  std::size_t space = out.rfind(' ');
  if (space != std::string::npos && ends_with(out.substr(0, space), "operator")) {
    space = space >= 9 ? out.rfind(' ', space - 9) : std::string::npos;
  }
  if (space != std::string::npos) out.erase(0, space + 1);
  return out;
}

// Where a return address points: the short name of its function, its file's name and line.
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

struct Site {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::map<std::string, std::uint64_t> via;  // the function that called operator new
};

void PrintSites(const char* title, const std::map<std::string, Site>& sites, int requests,
                std::size_t limit) {
  std::vector<const std::pair<const std::string, Site>*> top;
  for (const auto& site : sites) top.push_back(&site);
  std::sort(top.begin(), top.end(),
            [](const auto* a, const auto* b) { return a->second.count > b->second.count; });
  std::printf("  %10s %10s  %s\n", "allocs/req", "bytes/req", title);
  for (std::size_t i = 0; i < top.size() && i < limit; ++i) {
    const Site& site = top[i]->second;
    std::printf("  %10.2f %10.1f  %s", static_cast<double>(site.count) / requests,
                static_cast<double>(site.bytes) / requests, top[i]->first.c_str());
    if (!site.via.empty()) {
      auto via = std::max_element(site.via.begin(), site.via.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
      if (via->first != top[i]->first.substr(0, top[i]->first.find(' '))) {
        std::printf("  [via %s%s]", via->first.c_str(), site.via.size() > 1 ? ", ..." : "");
      }
    }
    std::printf("\n");
  }
}

void ReportSites(int requests) {
  g_records = static_cast<StackRecord*>(std::calloc(kRecordCapacity, sizeof(StackRecord)));
  if (g_records == nullptr) Die("no memory for the stack records");
  std::map<const void*, Frame> frames;
  auto frame_at = [&frames](void* return_address) -> const Frame& {
    const void* pc = static_cast<char*>(return_address) - 1;
    auto it = frames.find(pc);
    if (it == frames.end()) {
      svc::errors::CodeLocation at = svc::errors::Symbolize(pc);
      Frame frame{at.function.empty() ? "?" : ShortName(at.function),
                  std::filesystem::path(at.file).filename().string(), at.line};
      it = frames.emplace(pc, std::move(frame)).first;
    }
    return it->second;
  };

  for (const Path& path : Paths()) {
    RawClient client(g_service->port);
    Answer answer;
    for (int i = 0; i < kWarmup; ++i) {
      if (!client.RoundTrip(path.request, answer)) Die(client.error());
    }
    g_record_next = 0;
    const std::uint64_t allocations = g_allocations.load();
    g_recording = true;
    for (int i = 0; i < requests; ++i) {
      if (!client.RoundTrip(path.request, answer)) Die(client.error());
    }
    g_recording = false;
    const std::uint64_t counted = g_allocations.load() - allocations;
    std::this_thread::sleep_for(50ms);  // a recording in flight on another thread ends
    const std::size_t recorded = std::min(g_record_next.load(), kRecordCapacity);

    std::map<std::string, Site> by_line;
    std::map<std::string, Site> by_file;
    for (std::size_t r = 0; r < recorded; ++r) {
      const StackRecord& record = g_records[r];
      // Frame 0 is Record, then this file's helpers and operator new itself.
      std::string via;
      const Frame* service = nullptr;
      for (std::uint32_t f = 1; f < record.depth; ++f) {
        const Frame& frame = frame_at(record.frames[f]);
        if (frame.file == "alloc_nimbrel.cpp" || frame.function.rfind("operator new", 0) == 0) {
          continue;
        }
        if (via.empty()) via = frame.function;
        if (IsServiceFunction(frame.function)) {
          service = &frame;
          break;
        }
      }
      std::string line_key = "(no service frame)";
      std::string file_key = line_key;
      if (service != nullptr) {
        file_key = service->file;
        line_key = service->function + "  " + service->file + ":" + std::to_string(service->line);
      }
      for (Site* site : {&by_line[line_key], &by_file[file_key]}) {
        ++site->count;
        site->bytes += record.size;
      }
      ++by_line[line_key].via[via];
    }
    std::printf("\n%s: %.2f allocations per request (%llu of %llu recorded, %d requests)\n",
                path.name, static_cast<double>(counted) / requests,
                static_cast<unsigned long long>(recorded), static_cast<unsigned long long>(counted),
                requests);
    PrintSites("by source file of the first service frame", by_file, requests, 15);
    PrintSites("by first service frame  [via the caller of operator new]", by_line, requests, 30);
  }
  std::free(g_records);
  g_records = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    void* frames[4];
    (void)::backtrace(frames, 4);  // loads the unwinder now, not inside operator new
  }
  Service service;
  g_service = &service;
  StartService(service);
  CheckService();

  static const std::vector<Path> paths = Paths();
  if (const char* sites = std::getenv("ALLOC_SITES"); sites != nullptr && std::atoi(sites) > 0) {
    ReportSites(std::atoi(sites));
  } else {
    for (const Path& path : paths) {
      benchmark::RegisterBenchmark(path.name, [&path](benchmark::State& state) {
        BM_Request(state, path);
      })->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  StopService(service);
  return 0;
}
