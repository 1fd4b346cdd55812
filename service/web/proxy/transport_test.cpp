// The proxy's transport through the reverse proxy: kept connections, requests sent again on a
// dropped one, and the answers to failures before an answer (502 and the standard-error line).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/web/client/connection_pool.h"
#include "service/web/proxy/proxy_test_util.h"
#include "service/web/proxy/reverse_proxy.h"

namespace svc::proxy {
namespace {

using namespace svc::proxy::testing;  // NOLINT: the test helpers
using ::testing::ContainsRegex;
using tcp = net::ip::tcp;

TEST_F(ProxyErrorTest, AnswersBadGatewayWhenNoAnswerCame) {
  // A port that was free a moment ago: nothing listens there.
  unsigned short closed_port = 0;
  {
    net::io_context probe;
    tcp::acceptor acceptor(probe, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  struct Case {
    const char* name;
    std::string target;
    std::string message;  // regular expression after "http: proxy error: "
  };
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/core/node",
       "dial tcp 127\\.0\\.0\\.1:" + std::to_string(closed_port) + ": connect: connection refused"},
      {"unsupported scheme", "ftp://127.0.0.1/core/node", R"(unsupported protocol scheme "ftp")"},
      {"no host", "/core/node", R"(unsupported protocol scheme "")"},
      {"empty host", "http:///core/node", "http: no Host in request URL"},
      {"unknown host", "http://nohost.invalid/core/node", "dial tcp: lookup nohost\\.invalid: .*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Incoming in;
    ::testing::internal::CaptureStderr();
    bool upstream_failed = false;
    RunOn(io, [&]() -> net::awaitable<void> {
      router::Context ctx(in.request, in.recorder, "127.0.0.1");
      co_await Forward(ctx, client::ParseURL(c.target).value());
      upstream_failed = UpstreamFailed(ctx);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(upstream_failed);
    EXPECT_EQ(in.recorder.Status(), 502);
    EXPECT_EQ(in.recorder.Body(), "");
    EXPECT_THAT(err, ContainsRegex(std::string(kLine) + c.message + "\n$"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST_F(ProxyErrorTest, AnswersBadGatewayWhenTheUpstreamClosesWithoutAnswer) {
  net::io_context io;
  Upstream upstream(io, [](tcp::socket& s, const Upstream::Request&) -> net::awaitable<void> {
    s.close();
    co_return;
  });
  Incoming in;
  ::testing::internal::CaptureStderr();
  RunOn(io, [&]() -> net::awaitable<void> {
    router::Context c(in.request, in.recorder, "127.0.0.1");
    co_await Forward(c, upstream.Target());
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(in.recorder.Status(), 502);
  EXPECT_THAT(err, ContainsRegex(std::string(kLine) + "EOF\n$"));
}

// The answer's head as the upstream sends it: in pieces with pauses between (each piece a read of
// its own), broken off, or not HTTP at all.
TEST_F(ProxyErrorTest, ReadsAHeadInPiecesAndRefusesABrokenOne) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent with a pause between; then the upstream closes
    int status;
    std::string body_or_error;  // the relayed body, or the error after "http: proxy error: "
  };
  const Case cases[] = {
      {"a head in three pieces",
       {"HTTP/1.1 200 OK\r\nCon", "tent-Length: 2\r\n", "\r\nok"},
       200,
       "ok"},
      {"closed inside the head", {"HTTP/1.1 200 OK\r\nContent-"}, 502, "unexpected EOF"},
      {"closed after the start of a head", {"HTTP/1.1 200 OK\r\n", ""}, 502, "unexpected EOF"},
      {"not HTTP", {"hello there\r\n\r\n"}, 502, "malformed HTTP response: .+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Upstream upstream(io, [&c](tcp::socket& s, const Upstream::Request&) -> net::awaitable<void> {
      for (const std::string& piece : c.pieces) {
        co_await Sleep(std::chrono::milliseconds(20));
        co_await Send(s, piece);
      }
      s.close();
    });
    Incoming in;
    ::testing::internal::CaptureStderr();
    RunOn(io, [&]() -> net::awaitable<void> {
      router::Context ctx(in.request, in.recorder, "127.0.0.1");
      co_await Forward(ctx, upstream.Target());
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(in.recorder.Status(), c.status) << err;
    if (c.status == 200) {
      EXPECT_EQ(in.recorder.Body(), c.body_or_error);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, ContainsRegex(std::string(kLine) + c.body_or_error + "\n$"));
    }
  }
}

TEST_F(ProxyErrorTest, GivesUpATLSHandshakeThatNeverEnds) {
  net::io_context io;
  // Accepts the connection and reads, but never answers the client's hello.
  tcp::acceptor silent(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket held(io);
  silent.async_accept(held, [](const beast::error_code&) {});
  client::TransportOptions options;
  options.dial.tls_handshake_timeout = std::chrono::milliseconds(100);
  client::Transport transport(options);
  Incoming in;
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  RunOn(io, [&]() -> net::awaitable<void> {
    router::Context c(in.request, in.recorder, "127.0.0.1");
    client::URL target =
        client::ParseURL("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                         "/core/node")
            .value();
    co_await Forward(c, target, transport);
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(in.recorder.Status(), 502);
  EXPECT_THAT(err, ContainsRegex(std::string(kLine) + "net/http: TLS handshake timeout\n$"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ReverseProxyTest, ReusesKeptConnections) {
  net::io_context io;
  Upstream upstream(io, [](tcp::socket& s, const Upstream::Request&) {
    return Answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  RunOn(io, [&]() -> net::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      Incoming in;
      router::Context c(in.request, in.recorder, "127.0.0.1");
      co_await Forward(c, upstream.Target());
      EXPECT_EQ(in.recorder.Body(), "ok");
    }
    const net::any_io_executor executor = co_await net::this_coro::executor;
    EXPECT_EQ(client::ConnectionPool::For(executor).IdleCount(), 1u);
  });
  EXPECT_EQ(upstream.requests.size(), 3u);
  EXPECT_EQ(upstream.connections, 1);
}

TEST(ReverseProxyTest, DoesNotKeepConnectionsTheServerCloses) {
  net::io_context io;
  Upstream upstream(io, [](tcp::socket& s, const Upstream::Request&) -> net::awaitable<void> {
    co_await Send(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody until close");
    s.close();
  });
  RunOn(io, [&]() -> net::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      Incoming in;
      router::Context c(in.request, in.recorder, "127.0.0.1");
      co_await Forward(c, upstream.Target());
      EXPECT_EQ(in.recorder.Body(), "body until close");
      EXPECT_GE(in.recorder.Flushes(), 1);  // no declared length
    }
    const net::any_io_executor executor = co_await net::this_coro::executor;
    EXPECT_EQ(client::ConnectionPool::For(executor).IdleCount(), 0u);
  });
  EXPECT_EQ(upstream.connections, 2);
}

// An upstream that promises keep-alive but drops the kept connection when the second request
// arrives on it, without answering (as when its idle time-out strikes while the request travels).
class DroppingUpstream {
 public:
  explicit DroppingUpstream(net::io_context& io)
      : upstream(io, [this](tcp::socket& s, const Upstream::Request&) -> net::awaitable<void> {
          if (upstream.requests.size() == 2) {
            s.close();
            co_return;
          }
          co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }) {}
  Upstream upstream;
};

TEST(ReverseProxyTest, SendsAnIdempotentRequestAgainWhenAKeptConnectionWasDropped) {
  net::io_context io;
  DroppingUpstream dropping(io);
  RunOn(io, [&]() -> net::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      Incoming in;
      router::Context c(in.request, in.recorder, "127.0.0.1");
      co_await Forward(c, dropping.upstream.Target());
      EXPECT_EQ(in.recorder.Status(), 200);
      EXPECT_EQ(in.recorder.Body(), "ok");
    }
  });
  EXPECT_EQ(dropping.upstream.requests.size(), 3u);
  EXPECT_EQ(dropping.upstream.connections, 2);
}

TEST_F(ProxyErrorTest, DoesNotSendAPostAgain) {
  net::io_context io;
  DroppingUpstream dropping(io);
  std::vector<int> statuses;
  ::testing::internal::CaptureStderr();
  RunOn(io, [&]() -> net::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      Incoming in;
      in.request.method(http::verb::post);
      router::Context c(in.request, in.recorder, "127.0.0.1");
      co_await Forward(c, dropping.upstream.Target());
      statuses.push_back(in.recorder.Status());
    }
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(statuses, (std::vector<int>{200, 502}));
  EXPECT_THAT(err, ContainsRegex(std::string(kLine) + "EOF\n$"));
  EXPECT_EQ(dropping.upstream.requests.size(), 2u);
}

// An upstream that reads the request and then answers only `head` (maybe nothing) and waits;
// `closed` turns true when the proxy closes the connection.
struct StallingUpstream {
  StallingUpstream(net::io_context& io, std::string head)
      : upstream(io,
                 [this, head](tcp::socket& s, const Upstream::Request&) -> net::awaitable<void> {
                   if (!head.empty()) co_await Send(s, head);
                   char byte;
                   beast::error_code ec;
                   co_await s.async_read_some(net::buffer(&byte, 1),
                                              net::redirect_error(use_awaitable, ec));
                   closed = true;
                   s.close();
                 }) {}
  Upstream upstream;
  bool closed = false;
};

TEST_F(ProxyErrorTest, GivesUpWaitingForTheAnswerHeadAtTheTimeout) {
  net::io_context io;
  StallingUpstream stalling(io, "");
  client::TransportOptions options;
  options.response_header_timeout = std::chrono::milliseconds(100);
  client::Transport transport(options);
  Incoming in;
  ::testing::internal::CaptureStderr();
  RunOn(io, [&]() -> net::awaitable<void> {
    router::Context c(in.request, in.recorder, "127.0.0.1");
    co_await Forward(c, stalling.upstream.Target(), transport);
    co_await Sleep(std::chrono::milliseconds(50));
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(in.recorder.Status(), 502);
  EXPECT_THAT(err,
              ContainsRegex(std::string(kLine) + "net/http: timeout awaiting response headers\n$"));
  EXPECT_TRUE(stalling.closed);
}

// The caller goes away while the upstream has not answered, or has sent only part of its answer:
// the forward is given up and its connection closed (not kept for reuse).
TEST_F(ProxyErrorTest, AbandonsTheForwardWhenTheCallerLeaves) {
  struct Case {
    const char* name;
    std::string head;  // what the upstream sends before it stalls
    bool aborts;       // the relay had begun: the handler is aborted instead of answering 502
  };
  const Case cases[] = {
      {"before the answer", "", false},
      {"in the middle of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    StallingUpstream stalling(io, c.head);
    Incoming in;
    bool aborted = false;
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    RunOn(io, [&]() -> net::awaitable<void> {
      const net::any_io_executor executor = co_await net::this_coro::executor;
      net::steady_timer leave(executor, std::chrono::milliseconds(100));
      leave.async_wait([&](const beast::error_code&) { in.recorder.CloseClient(); });
      router::Context ctx(in.request, in.recorder, "127.0.0.1");
      try {
        co_await Forward(ctx, stalling.upstream.Target());
      } catch (const AbortHandler&) {
        aborted = true;
      }
      // The caller left: not a failure of the core service.
      EXPECT_FALSE(UpstreamFailed(ctx));
      co_await Sleep(std::chrono::milliseconds(50));
      EXPECT_EQ(client::ConnectionPool::For(executor).IdleCount(), 0u);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(stalling.closed);
    EXPECT_EQ(aborted, c.aborts);
    if (!c.aborts) {
      EXPECT_EQ(in.recorder.Status(), 502);
      EXPECT_THAT(err, ContainsRegex(std::string(kLine) + "context canceled\n$"));
    }
  }
}

// Header fields too large for the parser's storage are read errors, not exceptions.
TEST_F(ProxyErrorTest, OversizedAnswerFieldsAreErrors) {
  const std::string big(70000, 'a');
  struct Case {
    const char* name;
    std::string answer;
    bool aborts;  // in the trailer: the relay had begun
  };
  const Case cases[] = {
      {"header value", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n", false},
      {"header name", "HTTP/1.1 200 OK\r\n" + big + ": 1\r\nContent-Length: 0\r\n\r\n", false},
      {"trailer value",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: " + big +
           "\r\n\r\n",
       true},
      // The body's framing has bounds of its own: a chunk's size line, the trailer section.
      {"chunk extension of 5000 bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n2;x=" +
           std::string(5000, 'e') + "\r\nok\r\n0\r\n\r\n",
       true},
      {"trailer section past 1 MiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
           [] {
             std::string fields;
             while (fields.size() <= (1 << 20)) fields += "X-T: 1\r\n";
             return fields;
           }() +
           "\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Upstream upstream(io, [&c](tcp::socket& s, const Upstream::Request&) -> net::awaitable<void> {
      co_await Send(s, c.answer);
      s.close();
    });
    Incoming in;
    bool aborted = false;
    ::testing::internal::CaptureStderr();
    RunOn(io, [&]() -> net::awaitable<void> {
      router::Context ctx(in.request, in.recorder, "127.0.0.1");
      try {
        co_await Forward(ctx, upstream.Target());
      } catch (const AbortHandler&) {
        aborted = true;
      }
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(aborted, c.aborts);
    if (!c.aborts) {
      EXPECT_EQ(in.recorder.Status(), 502) << err;
    }
  }
}

// Informational answers before the real one are skipped, however many come; a 101 to a request
// that asked for no upgrade is no answer at all: 502, and the connection is not kept. Either way
// the next forward over the pool gets its own answer.
TEST_F(ProxyErrorTest, SkipsInformationalAnswersAndRefusesASwitch) {
  std::string many_early_hints;
  for (int i = 0; i < 1000; ++i)
    many_early_hints += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    std::string first_answer;
    int status;
    const char* body;
    int connections;  // the two forwards needed
  };
  const Case cases[] = {
      {"100, 102 and six 103",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" +
           [] {
             std::string hints;
             for (int i = 0; i < 6; ++i) hints += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
             return hints;
           }() +
           ok,
       200, "ok", 1},
      {"a thousand 103", many_early_hints + ok, 200, "ok", 1},
      {"101 Switching Protocols",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsmuggl",
       502, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    int served = 0;
    Upstream upstream(io, [&](tcp::socket& s, const Upstream::Request&) -> net::awaitable<void> {
      // (A temporary inside co_await is destroyed twice by g++ 12.2: name it first.)
      const std::string answer =
          ++served == 1 ? c.first_answer : "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
      co_await Send(s, answer);
    });
    Incoming first;
    Incoming second;
    ::testing::internal::CaptureStderr();
    RunOn(io, [&]() -> net::awaitable<void> {
      router::Context one(first.request, first.recorder, "127.0.0.1");
      co_await Forward(one, upstream.Target());
      router::Context two(second.request, second.recorder, "127.0.0.1");
      co_await Forward(two, upstream.Target());
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.recorder.Status(), c.status) << err;
    EXPECT_EQ(first.recorder.Body(), c.body);
    EXPECT_EQ(second.recorder.Status(), 200);
    EXPECT_EQ(second.recorder.Body(), "second");
    EXPECT_EQ(upstream.connections, c.connections);
    if (c.status == 502) {
      EXPECT_THAT(err, ContainsRegex(std::string(kLine) +
                                     "net/http: 101 Switching Protocols to a request without "
                                     "Upgrade\n$"));
    }
  }
}

}  // namespace
}  // namespace svc::proxy
