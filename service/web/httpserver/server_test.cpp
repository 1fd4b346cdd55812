#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "service/logger/logger.h"
#include "service/web/httpserver/caller_watch.h"
#include "service/web/httpserver/httpserver.h"
#include "service/web/router/string_view.h"

namespace svc::httpserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

unsigned short FreePort() {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Connects to the port, retrying while the listener task is still opening its socket.
tcp::socket Connect(net::io_context& io, unsigned short port, const char* ip = "127.0.0.1") {
  tcp::endpoint endpoint(net::ip::make_address(ip), port);
  for (auto until = Clock::now() + 5s;;) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(endpoint, ec);
    if (!ec) return socket;
    if (Clock::now() > until) throw boost::system::system_error(ec);
    std::this_thread::sleep_for(10ms);
  }
}

using Response = http::response<http::string_body>;

// A blocking client on one connection.
template <class Stream>
class Client {
 public:
  explicit Client(Stream& stream) : stream_(stream) {}
  void Send(std::string_view raw) { net::write(stream_, net::buffer(raw.data(), raw.size())); }
  Response Read() {
    Response response;
    http::read(stream_, buffer_, response);
    return response;
  }
  Response Get(std::string_view target) {
    Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n");
    return Read();
  }
  // True when the server closed the connection (nothing more arrives).
  bool SeesClose() {
    char byte;
    boost::system::error_code ec;
    stream_.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::ssl::error::stream_truncated;
  }

 private:
  Stream& stream_;
  beast::flat_buffer buffer_;
};

// Captures the shared logger's lines.
class LogLines : public logger::Output {
 public:
  bool Write(std::string_view line, std::string&) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return true;
  }
  int Count(std::string_view text) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

net::awaitable<void> Sleep(std::chrono::milliseconds duration) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(net::use_awaitable);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetOutput(log_);
    auto engine = std::make_shared<router::Engine>();
    engine->GET("/hello", [](router::Context& c) -> net::awaitable<void> {
      (void)co_await c.Writer().Write("hello");
    });
    engine->GET("/pad", [](router::Context& c) -> net::awaitable<void> {
      (void)co_await c.Writer().Write(std::to_string(c.GetHeader("X-Pad").size()));
    });
    // Answers "gone" once the watch saw the client leave (within 2 s, or the milliseconds of
    // ?ms=), else "here"; counts the departures it saw.
    engine->GET("/watch", [this](router::Context& c) -> net::awaitable<void> {
      auto gone = std::make_shared<bool>(false);
      c.Writer().OnClientGone([gone] { *gone = true; });
      const auto wait =
          c.Query("ms").empty() ? 2000ms : std::chrono::milliseconds(std::stoi(c.Query("ms")));
      for (auto until = Clock::now() + wait; !*gone && Clock::now() < until;) co_await Sleep(5ms);
      if (*gone) ++departures_;
      (void)co_await c.Writer().Write(*gone ? "gone" : "here");
    });
    // The names of the request's header fields, one per line.
    engine->Handle("POST", "/fields", {[](router::Context& c) -> net::awaitable<void> {
                     std::string names;
                     for (const auto& field : c.request())
                       names.append(router::ToStd(field.name_string())).append("\n");
                     (void)co_await c.Writer().Write(names + "body=" + c.request().body());
                   }});
    engine->GET("/ip", [](router::Context& c) -> net::awaitable<void> {
      (void)co_await c.Writer().Write(c.ClientIP());
    });
    engine->GET("/slow", [this](router::Context& c) -> net::awaitable<void> {
      started_ = true;
      co_await Sleep(std::chrono::milliseconds(std::stoi(c.Query("ms"))));
      (void)co_await c.Writer().Write("done");
    });
    // The flag it sets at the end outlives the test: a shutdown may leave the handler running.
    engine->GET("/block", [this, ended = block_ended_](router::Context&) -> net::awaitable<void> {
      started_ = true;
      std::this_thread::sleep_for(1500ms);  // holds its thread, as CPU-bound work would
      *ended = true;
      co_return;
    });
    engine->GET("/throw", [](router::Context& c) -> net::awaitable<void> {
      (void)co_await c.Writer().Write("partial");
      throw std::runtime_error("handler failed");
    });
    engine->GET("/stream", [this](router::Context& c) -> net::awaitable<void> {
      (void)co_await c.Writer().Write("first");
      (void)co_await c.Writer().Flush();
      for (auto until = Clock::now() + 3s; !client_saw_first_ && Clock::now() < until;) {
        co_await Sleep(5ms);
      }
      (void)co_await c.Writer().Write(client_saw_first_ ? "second" : "timed-out");
    });
    // 4 MiB in 64 KiB pieces, each of one letter: more than a socket's send buffer takes.
    engine->GET("/big", [](router::Context& c) -> net::awaitable<void> {
      for (int i = 0; i < 64; ++i) {
        (void)co_await c.Writer().Write(std::string(64 * 1024, static_cast<char>('a' + i % 26)));
      }
    });
    engine_ = engine;
    config_.Host = "127.0.0.1";
    config_.Port = FreePort();
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
    logger::SetOutput(logger::Stderr());
  }

  void Start() {
    cleanup_ = InitHTTPServer({}, engine_, config_, [](const errors::Error& error) {
                 ADD_FAILURE() << "serving failed: " << error->Error();
               }).cleanup;
  }
  // Runs the clean-up and returns how long it blocked.
  Clock::duration Stop() {
    auto begin = Clock::now();
    cleanup_();
    auto took = Clock::now() - begin;
    cleanup_ = nullptr;
    return took;
  }

  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::shared_ptr<const router::Engine> engine_;
  config::HTTP config_;
  std::function<void()> cleanup_;
  std::atomic<bool> started_{false};
  std::shared_ptr<std::atomic<bool>> block_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> client_saw_first_{false};
  std::atomic<int> departures_{0};
  net::io_context io_;

  // Waits up to 2 s for the /watch handler to have seen `count` departures.
  bool SawDepartures(int count) {
    for (auto until = Clock::now() + 2s; departures_ < count && Clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return departures_ == count;
  }
};

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start();
  tcp::socket socket = Connect(io_, config_.Port);
  Client client(socket);
  for (int i = 0; i < 3; ++i) {
    Response r = client.Get("/hello");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "hello");
    EXPECT_TRUE(r.keep_alive());
  }
  // Two requests in one write: two answers in order.
  client.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "hello");
  Response missing = client.Read();
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "404 page not found");
  // A request with a body, announced with Expect: 100-continue.
  client.Send(
      "POST /hello HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  client.Send("abc");
  Response interim = client.Read();
  EXPECT_EQ(interim.result_int(), 100);
  EXPECT_EQ(client.Read().result_int(), 404);
  // The client asks to close: the answer says so and the server closes.
  client.Send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  Response last = client.Read();
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(client.SeesClose());
  EXPECT_EQ(
      log_->Count("HTTP server is running at 127.0.0.1:" + std::to_string(config_.Port) + "."), 1);
}

// What the socket's send buffer takes goes out at once, the rest as the client reads: a client
// that starts reading late still gets every byte, in order, and the connection stays usable.
TEST_F(ServerTest, AnswersLargerThanTheSendBufferArriveWhole) {
  Start();
  tcp::socket socket = Connect(io_, config_.Port);
  Client client(socket);
  client.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // the server fills the buffers meanwhile
  http::response_parser<http::string_body> parser;
  parser.body_limit(8 << 20);
  beast::flat_buffer buffer;
  http::read(socket, buffer, parser);
  const std::string& body = parser.get().body();
  ASSERT_EQ(body.size(), 64u * 64 * 1024);
  for (std::size_t i = 0; i < 64; ++i) {
    const std::string want(64 * 1024, static_cast<char>('a' + i % 26));
    ASSERT_EQ(body.compare(i * want.size(), want.size(), want), 0) << "piece " << i;
  }
  EXPECT_EQ(client.Get("/hello").body(), "hello");
}

// A waiting connection reads the start of its next request into a small buffer of its own:
// heads that end before, at and far past its size, alone and two in one write, arrive whole.
TEST_F(ServerTest, HeadsOfAnyLengthAfterAnIdleWait) {
  Start();
  tcp::socket socket = Connect(io_, config_.Port);
  Client client(socket);
  for (std::size_t pad : {0, 190, 200, 210, 220, 230, 300, 600, 5000}) {
    const std::string request =
        "GET /pad HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
    client.Send(request);
    EXPECT_EQ(client.Read().body(), std::to_string(pad));
    client.Send(request + request);
    EXPECT_EQ(client.Read().body(), std::to_string(pad));
    EXPECT_EQ(client.Read().body(), std::to_string(pad));
  }
}

TEST_F(ServerTest, BadRequestsAreAnsweredAndClosed) {
  Start();
  const std::string kSmuggled = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"broken escape in the path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"header past 1 MiB",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body past the limit",
       "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n" +
           std::string(2000000, 'b'),
       "HTTP/1.1 413 Request Entity Too Large"},
      {"HTTP/2 on a plain connection", "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported"},
      {"malformed version", "GET /hello HTTP/1.x\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // Fields too long for the parser's storage: once a way to end the process.
      {"header value of 65534 bytes",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header name of 70000 bytes",
       "GET /hello HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'a') + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"trailer of 70000 bytes",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
       "X-Big: " +
           std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Small trailer fields past 1 MiB in all: the section is bounded like a head.
      {"trailer section past 1 MiB",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
           [] {
             std::string fields;
             while (fields.size() <= (1 << 20)) fields += "X-T: 1\r\n";
             return fields;
           }() +
           "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // A chunk's size line holds 4 KiB at most, extensions included, whether it ends or not.
      {"chunk extension of 5000 bytes",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
           std::string(5000, 'e') + "\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"endless chunk extension",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
           std::string(2 << 20, 'e'),
       "HTTP/1.1 400 Bad Request"},
      {"last chunk with a long extension",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0;x=" +
           std::string(5000, 'e') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Codings that leave the body's end unknown: what follows must not be taken for a request
      // (the body here is one).
      {"final coding gzip",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 Bad Request"},
      {"identity",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 Bad Request"},
      {"chunked, identity",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
           kSmuggled,
       "HTTP/1.1 400 Bad Request"},
      {"xchunked",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 Bad Request"},
      {"a coding with a length",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0 with chunked",
       "POST /hello HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 Bad Request"},
      {"a chunk line ended by a bare LF",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n",
       "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: t\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a Host with the rest of a folded line",
       "GET /hello HTTP/1.1\r\nHost: t\r\n Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a coding the server does not decode",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" +
           kSmuggled,
       "HTTP/1.1 501 Not Implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = Connect(io_, config_.Port);
    // The server answers before reading everything: send from another thread.
    std::thread sender([&] {
      boost::system::error_code ignored;
      net::write(socket, net::buffer(c.request), ignored);
    });
    std::string received;
    char buffer[4096];
    boost::system::error_code ec;
    while (!ec) {
      std::size_t n = socket.read_some(net::buffer(buffer), ec);
      received.append(buffer, n);
    }
    sender.join();
    EXPECT_TRUE(received.starts_with(c.status_line)) << received.substr(0, 200);
    EXPECT_NE(received.find("Connection: close"), std::string::npos);
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << received;
  }
  // The server still serves.
  tcp::socket socket = Connect(io_, config_.Port);
  Client client(socket);
  EXPECT_EQ(client.Get("/hello").body(), "hello");
}

// Reads until the server closes; the time it took.
Clock::duration TimeUntilClosed(tcp::socket& socket) {
  const auto begin = Clock::now();
  char buffer[4096];
  boost::system::error_code ec;
  while (!ec) socket.read_some(net::buffer(buffer), ec);
  return Clock::now() - begin;
}

TEST_F(ServerTest, DeadlinesCloseStalledConnections) {
  config_.ReadHeaderTimeout = 300ms;
  config_.IdleTimeout = 300ms;
  config_.ReadTimeout = 300ms;
  Start();
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing at all", ""},
      {"half a request line", "GET /hel"},
      {"a header that never ends", "GET /hello HTTP/1.1\r\nHost: t\r\n"},
      {"a body that stalls", "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab"},
      {"an idle keep-alive connection", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = Connect(io_, config_.Port);
    net::write(socket, net::buffer(c.sent));
    const Clock::duration took = TimeUntilClosed(socket);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
  // A client that keeps dripping header bytes is still closed at the header deadline.
  tcp::socket drip = Connect(io_, config_.Port);
  net::write(drip, net::buffer(std::string("GET /hello HTTP/1.1\r\n")));
  const auto begin = Clock::now();
  boost::system::error_code ec;
  for (int i = 0; i < 40 && !ec; ++i) {
    net::write(drip, net::buffer(std::string("X-A: b\r\n")), ec);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ec) << "still open after 2 s of dripping";
  EXPECT_LT(Clock::now() - begin, 2s);
}

// A client that half-closes after its request is seen leaving by the handler's watch, still
// gets its answer, and is then closed at once, not at the idle deadline: on a fresh connection
// and on one that waited between requests.
TEST_F(ServerTest, AClientThatHalfClosesIsClosedAfterItsAnswer) {
  config_.IdleTimeout = 5s;
  Start();
  for (bool waited_first : {false, true}) {
    SCOPED_TRACE(waited_first ? "after an idle wait" : "fresh connection");
    tcp::socket socket = Connect(io_, config_.Port);
    Client client(socket);
    if (waited_first) {
      EXPECT_EQ(client.Get("/hello").body(), "hello");
      std::this_thread::sleep_for(100ms);
    }
    client.Send("GET /watch HTTP/1.1\r\nHost: t\r\n\r\n");
    socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(client.Read().body(), "gone");
    EXPECT_LT(TimeUntilClosed(socket), 2s);
  }
}

// Empty lines before a request line are skipped, before a connection's first request and after a
// body (where some clients add one).
TEST_F(ServerTest, EmptyLinesBeforeARequestAreIgnored) {
  Start();
  tcp::socket socket = Connect(io_, config_.Port);
  Client client(socket);
  client.Send("\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "hello");
  client.Send("POST /fields HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab\r\n");
  EXPECT_EQ(client.Read().body(), "Host\nContent-Length\nbody=ab");
  client.Send("\r\n");
  std::this_thread::sleep_for(20ms);  // an empty line alone, then the request
  EXPECT_EQ(client.Get("/hello").body(), "hello");
}

// A request's trailer fields are read and dropped: they never join its header fields.
TEST_F(ServerTest, RequestTrailersNeverBecomeHeaderFields) {
  Start();
  tcp::socket socket = Connect(io_, config_.Port);
  Client client(socket);
  client.Send(
      "POST /fields HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n0\r\nHost: evil.example\r\nAuthorization: x\r\n"
      "X-Forwarded-For: 10.0.0.1\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "Host\nTransfer-Encoding\nbody=abc");
  EXPECT_EQ(client.Get("/hello").body(), "hello");  // the connection stays in step
}

// The caller watch's read-ahead limit (the watch reads no more of a client's next requests).
std::size_t CallerWatchReadAhead() { return CallerWatch<tcp::socket>::kReadAheadLimit; }

// The watch sees the client leave however it leaves, also after it sent further requests; a
// client that stays gets its pipelined requests answered in order.
TEST_F(ServerTest, TheWatchSeesEveryDeparture) {
  Start();
  const std::string watch = "GET /watch HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  // Requests that the server has not read when its handler starts (its first read takes less):
  // a few, and more than the watch reads ahead (the rest waits in the kernel, before the FIN).
  const auto pipelined = [](std::size_t bytes) {
    std::string requests;
    while (requests.size() < bytes) {
      requests += "GET /pad HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n";
    }
    return requests;
  };
  const struct {
    const char* how;
    std::string requests;
    bool reset;
  } cases[] = {
      {"close", "", false},
      {"reset", "", true},
      {"close after pipelining", pipelined(8 * 1024), false},
      {"close after pipelining past the read-ahead", pipelined(CallerWatchReadAhead() + 16 * 1024),
       false},
  };
  int departures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    tcp::socket socket = Connect(io_, config_.Port);
    Client client(socket);
    client.Send(watch + c.requests);
    std::this_thread::sleep_for(50ms);
    if (c.reset) socket.set_option(net::socket_base::linger(true, 0));
    socket.close();
    EXPECT_TRUE(SawDepartures(++departures));
  }
  tcp::socket socket = Connect(io_, config_.Port);
  Client client(socket);
  client.Send("GET /watch?ms=50 HTTP/1.1\r\nHost: t\r\n\r\n" + hello +
              "GET /pad HTTP/1.1\r\nHost: t\r\nX-Pad: 123\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "here");
  EXPECT_EQ(client.Read().body(), "hello");
  EXPECT_EQ(client.Read().body(), "3");
  EXPECT_EQ(client.Get("/hello").body(), "hello");
}

// Each event loop checks the limit before it accepts, so the limit may be passed by at most one
// connection per further loop; connections beyond that wait in the backlog until others close.
TEST_F(ServerTest, ConnectionsBeyondTheLimitWaitAndOneWarningIsLogged) {
  config_.MaxConns = 2;
  Start();
  const std::size_t loops = std::max(1u, std::thread::hardware_concurrency());
  tcp::socket first = Connect(io_, config_.Port);
  tcp::socket second = Connect(io_, config_.Port);
  Client first_client(first);
  EXPECT_EQ(first_client.Get("/hello").body(), "hello");
  Client second_client(second);
  EXPECT_EQ(second_client.Get("/hello").body(), "hello");
  // The kernel completes these connections, but the server takes at most `loops - 1` of them.
  std::vector<tcp::socket> waiting;
  const std::string request = "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  for (std::size_t i = 0; i < loops + 2; ++i) {
    waiting.push_back(Connect(io_, config_.Port));
    net::write(waiting.back(), net::buffer(request));
  }
  std::this_thread::sleep_for(300ms);
  std::size_t answered = 0;
  for (tcp::socket& socket : waiting) answered += socket.available() > 0;
  EXPECT_LE(answered, loops - 1);
  first.close();  // makes room: every waiting one is served in turn (each closes after its answer)
  second.close();
  for (tcp::socket& socket : waiting) {
    Client client(socket);
    EXPECT_EQ(client.Read().body(), "hello");
  }
  EXPECT_EQ(log_->Count("connections open, the limit"), 1);
}

TEST_F(ServerTest, EscapingExceptionClosesOnlyItsConnection) {
  Start();
  tcp::socket other = Connect(io_, config_.Port);
  Client other_client(other);
  EXPECT_EQ(other_client.Get("/hello").body(), "hello");

  tcp::socket socket = Connect(io_, config_.Port);
  Client client(socket);
  client.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(client.SeesClose());
  EXPECT_EQ(other_client.Get("/hello").body(), "hello");
}

TEST_F(ServerTest, FlushReachesTheClientBeforeTheAnswerEnds) {
  Start();
  tcp::socket socket = Connect(io_, config_.Port);
  net::write(socket, net::buffer(std::string("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n")));
  std::string received;
  char buffer[4096];
  boost::system::error_code ec;
  while (received.find("first") == std::string::npos && !ec) {
    std::size_t n = socket.read_some(net::buffer(buffer), ec);
    received.append(buffer, n);
  }
  client_saw_first_ = true;
  while (received.find("0\r\n\r\n") == std::string::npos && !ec) {
    std::size_t n = socket.read_some(net::buffer(buffer), ec);
    received.append(buffer, n);
  }
  EXPECT_NE(received.find("Transfer-Encoding: chunked"), std::string::npos) << received;
  EXPECT_NE(received.find("5\r\nfirst\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("6\r\nsecond\r\n0\r\n\r\n"), std::string::npos) << received;
}

TEST_F(ServerTest, EmptyHostListensOnEveryInterface) {
  config_.Host = "";
  Start();
  tcp::socket v4 = Connect(io_, config_.Port, "127.0.0.1");
  Client client(v4);
  // An IPv4 client of the dual-stack socket is reported as IPv4.
  EXPECT_EQ(client.Get("/ip").body(), "127.0.0.1");
  tcp::socket v6(io_);
  boost::system::error_code ec;
  v6.connect(tcp::endpoint(net::ip::make_address("::1"), config_.Port), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  Client client6(v6);
  EXPECT_EQ(client6.Get("/ip").body(), "::1");
  EXPECT_EQ(log_->Count("HTTP server is running at :" + std::to_string(config_.Port) + "."), 1);
}

TEST_F(ServerTest, ShutdownWaitsForARunningRequestAndClosesIdleOnes) {
  config_.ShutdownTimeout = 5;
  Start();
  tcp::socket idle = Connect(io_, config_.Port);
  Client idle_client(idle);
  EXPECT_EQ(idle_client.Get("/hello").body(), "hello");

  tcp::socket busy = Connect(io_, config_.Port);
  Client busy_client(busy);
  busy_client.Send("GET /slow?ms=400 HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!started_) std::this_thread::sleep_for(1ms);
  auto took = Stop();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  Response r = busy_client.Read();
  EXPECT_EQ(r.body(), "done");
  EXPECT_FALSE(r.keep_alive());  // keep-alive is off while draining
  EXPECT_TRUE(busy_client.SeesClose());
  EXPECT_TRUE(idle_client.SeesClose());
  EXPECT_EQ(log_->Count("context deadline exceeded"), 0);
  // No longer accepting.
  tcp::socket late(io_);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), config_.Port), ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  config_.ShutdownTimeout = 1;
  Start();
  tcp::socket busy = Connect(io_, config_.Port);
  Client busy_client(busy);
  busy_client.Send("GET /slow?ms=10000 HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!started_) std::this_thread::sleep_for(1ms);
  auto took = Stop();
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(log_->Count("context deadline exceeded"), 1);
}

TEST_F(ServerTest, ZeroTimeoutWithNothingRunningIsQuiet) {
  config_.ShutdownTimeout = 0;
  Start();
  tcp::socket idle = Connect(io_, config_.Port);
  Client client(idle);
  EXPECT_EQ(client.Get("/hello").body(), "hello");
  // The answer can reach the client a moment before its connection counts as waiting again.
  std::this_thread::sleep_for(50ms);
  auto took = Stop();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(log_->Count("context deadline exceeded"), 0);
}

TEST_F(ServerTest, AThreadStuckInAHandlerDoesNotHoldTheShutdown) {
  config_.ShutdownTimeout = 0;
  Start();
  tcp::socket busy = Connect(io_, config_.Port);
  Client busy_client(busy);
  busy_client.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!started_) std::this_thread::sleep_for(1ms);
  auto took = Stop();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(log_->Count("context deadline exceeded"), 1);
}

TEST_F(ServerTest, ADrainAnswersTheNextRequestOfABusyKeepAliveConnection) {
  config_.ShutdownTimeout = 5;
  Start();
  tcp::socket socket = Connect(io_, config_.Port);
  Client client(socket);
  EXPECT_EQ(client.Get("/hello").body(), "hello");
  // The drain begins between two requests of the connection; the next one is answered, with
  // keep-alive off, instead of meeting a closed connection.
  std::thread stop([this] { Stop(); });
  std::this_thread::sleep_for(200ms);
  Response next;
  boost::system::error_code ec;
  try {
    next = client.Get("/hello");
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  const bool closed = client.SeesClose();
  stop.join();
  ASSERT_FALSE(ec) << "the request met a closed connection: " << ec.message();
  EXPECT_EQ(next.body(), "hello");
  EXPECT_FALSE(next.keep_alive());
  EXPECT_TRUE(closed);
}

// Under socket activation: a listening socket the test holds, as a service manager does, passed
// to servers one after the other.
class PassedSocketTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    listener_.open(tcp::v4());
    listener_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    listener_.listen();
    port_ = listener_.local_endpoint().port();
  }
  // A server of `loops` loops on a duplicate of the held socket (the server owns the duplicate).
  std::shared_ptr<Server> StartPassed(unsigned loops) {
    auto server = std::make_shared<Server>(
        contextx::Context{}, engine_, config_,
        [](const errors::Error& error) { ADD_FAILURE() << "serving failed: " << error->Error(); },
        loops, std::vector<int>{::dup(listener_.native_handle())});
    server->Start();
    return server;
  }

  tcp::acceptor listener_{io_};
  unsigned short port_ = 0;
};

TEST_F(PassedSocketTest, EveryLoopAcceptsOnThePassedSocket) {
  config_.Port = FreePort();  // never bound: the passed socket is served instead
  std::shared_ptr<Server> server = StartPassed(2);
  // One loop is held by a handler; a new connection is taken and answered by the other.
  tcp::socket held = Connect(io_, port_);
  Client held_client(held);
  held_client.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!started_) std::this_thread::sleep_for(1ms);
  tcp::socket other = Connect(io_, port_);
  Client other_client(other);
  EXPECT_EQ(other_client.Get("/hello").body(), "hello");
  EXPECT_FALSE(*block_ended_);
  EXPECT_EQ(held_client.Read().result_int(), 200);
  server->Shutdown();
  EXPECT_EQ(log_->Count("HTTP server is running at 127.0.0.1:" + std::to_string(port_) +
                        " (socket activation)."),
            1);
  tcp::socket unbound(io_);
  boost::system::error_code ec;
  unbound.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), config_.Port), ec);
  EXPECT_TRUE(ec);
}

TEST_F(PassedSocketTest, ConnectionsMadeBetweenTwoServersWaitForTheSecond) {
  std::shared_ptr<Server> first = StartPassed(2);
  tcp::socket before = Connect(io_, port_);
  Client before_client(before);
  EXPECT_EQ(before_client.Get("/hello").body(), "hello");
  first->Shutdown();
  EXPECT_TRUE(before_client.SeesClose());
  // Nobody serves now, yet connecting succeeds: the held socket queues the connection.
  tcp::socket between = Connect(io_, port_);
  Client between_client(between);
  between_client.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  std::shared_ptr<Server> second = StartPassed(2);
  EXPECT_EQ(between_client.Read().body(), "hello");
  second->Shutdown();
}

TEST_F(PassedSocketTest, ADescriptorThatIsNoListeningSocketIsRefused) {
  tcp::socket unconnected(io_);
  unconnected.open(tcp::v4());
  std::promise<std::string> failed;
  auto server = std::make_shared<Server>(
      contextx::Context{}, engine_, config_,
      [&failed](const errors::Error& error) { failed.set_value(error->Error()); }, 1,
      std::vector<int>{::dup(unconnected.native_handle())});
  server->Start();
  std::future<std::string> reported = failed.get_future();
  ASSERT_EQ(reported.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(reported.get(),
              ::testing::MatchesRegex("listen fd [0-9]+: not a listening TCP socket"));
  server->Shutdown();
}

// TLS: a self-signed certificate made for the test.
class TLSServerTest : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("nimbrel-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Handshakes with the versions given and asks for /hello; the error of the first failing step.
  boost::system::error_code TLSGet(int min_version, int max_version, std::string* body) {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX_set_security_level(context.native_handle(), 0);  // let the client offer TLS 1.1
    SSL_CTX_set_min_proto_version(context.native_handle(), min_version);
    SSL_CTX_set_max_proto_version(context.native_handle(), max_version);
    context.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> stream(Connect(io_, config_.Port), context);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return ec;
    Client client(stream);
    *body = client.Get("/hello").body();
    return {};
  }

  static std::filesystem::path dir_;
};
std::filesystem::path TLSServerTest::dir_;

TEST_F(TLSServerTest, ServesTLS12And13AndRefusesOlder) {
  config_.CertFile = (dir_ / "cert.pem").string();
  config_.KeyFile = (dir_ / "key.pem").string();
  Start();
  struct Case {
    const char* name;
    int version;
    bool served;
  };
  const Case cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, true},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.0", TLS1_VERSION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    boost::system::error_code ec = TLSGet(c.version, c.version, &body);
    EXPECT_EQ(!ec, c.served) << ec.message();
    if (c.served) {
      EXPECT_EQ(body, "hello");
    }
  }
}

// A TLS client that leaves properly (close_notify, with or without its FIN) is seen leaving; one
// that stays is served on after the watched request.
TEST_F(TLSServerTest, TheWatchSeesACloseNotify) {
  config_.CertFile = (dir_ / "cert.pem").string();
  config_.KeyFile = (dir_ / "key.pem").string();
  Start();
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  int departures = 0;
  for (bool fin : {false, true}) {
    SCOPED_TRACE(fin ? "close_notify, then FIN" : "close_notify alone");
    ssl::stream<tcp::socket> stream(Connect(io_, config_.Port), context);
    stream.handshake(ssl::stream_base::client);
    Client client(stream);
    client.Send("GET /watch HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    // Sends close_notify, then waits for the server's (which comes only after the answer).
    stream.async_shutdown([](const boost::system::error_code&) {});
    io_.restart();
    io_.run_for(20ms);
    if (fin) stream.next_layer().shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(SawDepartures(++departures));
    stream.next_layer().close();
    io_.run_for(20ms);
  }
  ssl::stream<tcp::socket> stream(Connect(io_, config_.Port), context);
  stream.handshake(ssl::stream_base::client);
  Client client(stream);
  client.Send("GET /watch?ms=50 HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "here");
  EXPECT_EQ(client.Read().body(), "hello");
  EXPECT_EQ(client.Get("/hello").body(), "hello");
}

TEST_F(TLSServerTest, OnlyOneFileMeansPlainHTTP) {
  config_.CertFile = (dir_ / "cert.pem").string();
  Start();
  tcp::socket socket = Connect(io_, config_.Port);
  Client client(socket);
  EXPECT_EQ(client.Get("/hello").body(), "hello");
}

// Listen failures go to the owner's failure handler, after the running-at line; the server then
// accepts nothing and its clean-up still works.
TEST(ServerFailureTest, ListenFailuresAreReportedToTheOwner) {
  net::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  config::HTTP busy;
  busy.Host = "127.0.0.1";
  busy.Port = taken.local_endpoint().port();
  config::HTTP no_cert;
  no_cert.Host = "127.0.0.1";
  no_cert.Port = FreePort();
  no_cert.CertFile = "/nonexistent/cert.pem";
  no_cert.KeyFile = "/nonexistent/key.pem";
  struct Case {
    const char* name;
    config::HTTP config;
    std::string error;
  };
  const Case cases[] = {
      {"address in use", busy,
       "listen tcp 127.0.0.1:" + std::to_string(busy.Port) + ": bind: address already in use"},
      {"no certificate", no_cert, "open /nonexistent/cert.pem: no such file or directory"},
  };
  auto log = std::make_shared<LogLines>();
  logger::SetOutput(log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> failed;
    auto built =
        InitHTTPServer({}, std::make_shared<router::Engine>(), c.config,
                       [&failed](const errors::Error& error) { failed.set_value(error->Error()); });
    std::future<std::string> reported = failed.get_future();
    ASSERT_EQ(reported.wait_for(5s), std::future_status::ready);
    std::string text = reported.get();
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(text, c.error);
    EXPECT_EQ(
        log->Count("HTTP server is running at 127.0.0.1:" + std::to_string(c.config.Port) + "."),
        1);
    built.cleanup();
    EXPECT_TRUE(built.product->Stopped());
  }
  logger::SetOutput(logger::Stderr());
}

}  // namespace
}  // namespace svc::httpserver
