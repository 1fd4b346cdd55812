// The reverse proxy against a scripted upstream server on loopback, driven through a
// router::Context with a ResponseRecorder: the forwarded request and the relayed answer.
#include "service/web/proxy/reverse_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/web/proxy/proxy_test_util.h"

namespace svc::proxy {
namespace {

using namespace svc::proxy::testing;  // NOLINT: the test helpers
using tcp = net::ip::tcp;

TEST(ReverseProxyTest, ForwardsTheRequestWithTheForwardingRules) {
  net::io_context io;
  Upstream upstream(io, [](tcp::socket& s, const Upstream::Request&) {
    return Answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Incoming in("/core/node?query=abc&other=1");
  in.request.method(http::verb::post);
  in.request.set(http::field::host, "svc.example:8080");
  in.request.set(http::field::connection, "keep-alive, X-Hop");
  in.request.set("X-Hop", "1");
  in.request.set("Keep-Alive", "timeout=5");
  in.request.set(http::field::te, "trailers");
  in.request.set(http::field::proxy_authorization, "Basic eA==");
  in.request.set(http::field::upgrade, "websocket");
  in.request.set(http::field::authorization, "Bearer token");
  in.request.set("x-request-project", "p1");
  in.request.insert("X-Forwarded-For", "10.0.0.1");
  in.request.insert("X-Forwarded-For", "10.0.0.3");
  in.request.body() = "{\"a\":1}";
  RunOn(io, [&]() -> net::awaitable<void> {
    router::Context c(in.request, in.recorder, "10.0.0.2");
    co_await Forward(c, upstream.Target("/core/node?query=%7B%7D"));
  });
  ASSERT_EQ(upstream.requests.size(), 1u);
  const Upstream::Request& got = upstream.requests[0];
  EXPECT_EQ(got.method(), http::verb::post);
  EXPECT_EQ(got.target(), "/core/node?query=%7B%7D");
  EXPECT_EQ(got[http::field::host], "svc.example:8080");
  EXPECT_EQ(got["X-Forwarded-For"], "10.0.0.1, 10.0.0.3, 10.0.0.2");
  EXPECT_EQ(std::distance(got.equal_range("X-Forwarded-For").first,
                          got.equal_range("X-Forwarded-For").second),
            1);
  EXPECT_EQ(got[http::field::authorization], "Bearer token");
  EXPECT_EQ(got["x-request-project"], "p1");
  EXPECT_EQ(got.body(), "{\"a\":1}");
  EXPECT_EQ(got[http::field::content_length], "7");
  for (const char* absent :
       {"X-Hop", "Keep-Alive", "TE", "Proxy-Authorization", "Upgrade", "User-Agent"}) {
    EXPECT_EQ(got.find(absent), got.end()) << absent;
  }
  // HTTP/1.1 keeps the connection by default: no Connection field goes out.
  EXPECT_EQ(got.find(http::field::connection), got.end());
}

TEST(ReverseProxyTest, UsesTheTargetHostWhenTheCallerSentNone) {
  net::io_context io;
  Upstream upstream(io, [](tcp::socket& s, const Upstream::Request&) {
    return Answer(s, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  Incoming in;
  RunOn(io, [&]() -> net::awaitable<void> {
    router::Context c(in.request, in.recorder, "");
    co_await Forward(c, upstream.Target());
  });
  ASSERT_EQ(upstream.requests.size(), 1u);
  EXPECT_EQ(upstream.requests[0][http::field::host],
            "127.0.0.1:" + std::to_string(upstream.Port()));
  // Without a known peer address the caller's X-Forwarded-For is left alone (none here).
  EXPECT_EQ(upstream.requests[0].find("X-Forwarded-For"), upstream.requests[0].end());
  EXPECT_EQ(in.recorder.Status(), 204);
}

TEST(ReverseProxyTest, RelaysStatusHeadersAndBody) {
  net::io_context io;
  Upstream upstream(io, [](tcp::socket& s, const Upstream::Request&) {
    return Answer(s,
                  "HTTP/1.1 404 Not Found\r\n"
                  "Content-Type: application/json\r\n"
                  "Content-Encoding: gzip\r\n"
                  "Set-Cookie: a=1\r\n"
                  "Set-Cookie: b=2\r\n"
                  "Keep-Alive: timeout=5\r\n"
                  "Connection: keep-alive, X-Internal\r\n"
                  "X-Internal: secret\r\n"
                  "Content-Length: 11\r\n"
                  "\r\n"
                  "not decoded");
  });
  Incoming in;
  RunOn(io, [&]() -> net::awaitable<void> {
    router::Context c(in.request, in.recorder, "127.0.0.1");
    c.Writer().Header().set("X-Trace-Id", "trace-1");  // set by a middleware before
    co_await Forward(c, upstream.Target());
  });
  EXPECT_EQ(in.recorder.Status(), 404);
  EXPECT_EQ(in.recorder.Body(), "not decoded");
  EXPECT_EQ(in.recorder.Flushes(), 0);  // a declared length: no flush per piece
  const http::fields& header = in.recorder.SentHeader();
  EXPECT_EQ(header["X-Trace-Id"], "trace-1");
  EXPECT_EQ(header[http::field::content_type], "application/json");
  EXPECT_EQ(header[http::field::content_encoding], "gzip");
  EXPECT_EQ(header[http::field::content_length], "11");
  EXPECT_EQ(std::distance(header.equal_range(http::field::set_cookie).first,
                          header.equal_range(http::field::set_cookie).second),
            2);
  for (const char* absent : {"Keep-Alive", "Connection", "X-Internal"}) {
    EXPECT_EQ(header.find(absent), header.end()) << absent;
  }
}

TEST(ReverseProxyTest, StreamsAChunkedAnswerPieceByPieceWithItsTrailers) {
  net::io_context io;
  Incoming in;
  Upstream upstream(io, [&](tcp::socket& s, const Upstream::Request&) -> net::awaitable<void> {
    co_await Send(s,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                  "Trailer: X-Checksum\r\n\r\n5\r\nhello\r\n");
    // The second piece goes out only once the first has reached the caller.
    while (in.recorder.Body() != "hello") co_await Sleep(std::chrono::milliseconds(2));
    co_await Send(s, "6\r\n world\r\n0\r\nX-Checksum: abc\r\n\r\n");
  });
  RunOn(io, [&]() -> net::awaitable<void> {
    router::Context c(in.request, in.recorder, "127.0.0.1");
    co_await Forward(c, upstream.Target());
  });
  EXPECT_EQ(in.recorder.Status(), 200);
  EXPECT_EQ(in.recorder.Body(), "hello world");
  EXPECT_GE(in.recorder.Flushes(), 2);
  EXPECT_EQ(in.recorder.SentHeader()[http::field::trailer], "X-Checksum");
  EXPECT_EQ(in.recorder.SentHeader().find(http::field::transfer_encoding),
            in.recorder.SentHeader().end());
  using Trailers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(in.recorder.Trailers(), (Trailers{{"X-Checksum", "abc"}}));
}

TEST(ReverseProxyTest, FlushesAnEventStreamEvenWithALength) {
  net::io_context io;
  Upstream upstream(io, [](tcp::socket& s, const Upstream::Request&) {
    return Answer(s,
                  "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n"
                  "Content-Length: 12\r\n\r\ndata: one\n\n\n");
  });
  Incoming in;
  RunOn(io, [&]() -> net::awaitable<void> {
    router::Context c(in.request, in.recorder, "127.0.0.1");
    co_await Forward(c, upstream.Target());
  });
  EXPECT_EQ(in.recorder.Body(), "data: one\n\n\n");
  EXPECT_GE(in.recorder.Flushes(), 1);
}

TEST(ReverseProxyTest, RelaysABodyLargerThanTheBuffer) {
  net::io_context io;
  const std::string big(3 * ReverseProxy::kBufferSize + 17, 'x');
  Upstream upstream(io, [&](tcp::socket& s, const Upstream::Request&) {
    return Answer(
        s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  });
  Incoming in;
  RunOn(io, [&]() -> net::awaitable<void> {
    router::Context c(in.request, in.recorder, "127.0.0.1");
    co_await Forward(c, upstream.Target());
  });
  EXPECT_EQ(in.recorder.Body(), big);
}

TEST(ReverseProxyTest, AbortsWhenTheBodyBreaksOff) {
  net::io_context io;
  Upstream upstream(io, [](tcp::socket& s, const Upstream::Request&) -> net::awaitable<void> {
    co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    s.close();
  });
  Incoming in;
  bool upstream_failed = false;
  EXPECT_THROW(RunOn(io,
                     [&]() -> net::awaitable<void> {
                       router::Context c(in.request, in.recorder, "127.0.0.1");
                       try {
                         co_await Forward(c, upstream.Target());
                       } catch (const AbortHandler&) {
                         upstream_failed = UpstreamFailed(c);
                         throw;
                       }
                     }),
               AbortHandler);
  EXPECT_EQ(in.recorder.Status(), 200);
  EXPECT_TRUE(upstream_failed);
}

// A body that breaks before any of it reached the caller's writer fails the forward as a whole:
// 502, as when no answer came, without the fields of the answer that broke.
TEST_F(ProxyErrorTest, AnswersBadGatewayWhenTheBodyBreaksBeforeAnyOfItWasRelayed) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // after "http: proxy error: "
  };
  const Case cases[] = {
      {"a chunk size that is no number",
       "HTTP/1.1 200 OK\r\nX-Core: 1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       "reading the answer broke off: bad chunk"},
      {"a malformed chunk extension",
       "HTTP/1.1 200 OK\r\nX-Core: 1\r\nTransfer-Encoding: chunked\r\n\r\n5;e<1\r\nhello\r\n",
       "reading the answer broke off: bad chunk extension"},
      {"closed before the body", "HTTP/1.1 200 OK\r\nX-Core: 1\r\nContent-Length: 5\r\n\r\n",
       "reading the answer broke off: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Upstream upstream(io, [&c](tcp::socket& s, const Upstream::Request&) -> net::awaitable<void> {
      co_await Send(s, c.answer);
      s.close();
    });
    Incoming in;
    in.recorder.Header().set("X-Trace-Id", "t1");  // set by a handler before the proxy
    bool upstream_failed = false;
    ::testing::internal::CaptureStderr();
    RunOn(io, [&]() -> net::awaitable<void> {
      router::Context ctx(in.request, in.recorder, "127.0.0.1");
      co_await Forward(ctx, upstream.Target());
      upstream_failed = UpstreamFailed(ctx);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(upstream_failed);
    EXPECT_EQ(in.recorder.Status(), 502);
    EXPECT_EQ(in.recorder.Body(), "");
    EXPECT_EQ(in.recorder.Header().count("X-Core"), 0u);
    EXPECT_EQ(in.recorder.Header()["X-Trace-Id"], "t1");
    EXPECT_THAT(err, ::testing::ContainsRegex(std::string(kLine) + c.error + "\n$"));
  }
}

TEST(ReverseProxyTest, AbortsWhenTheCallerWentAway) {
  net::io_context io;
  Upstream upstream(io, [](tcp::socket& s, const Upstream::Request&) {
    return Answer(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  });
  Incoming in;
  in.recorder.FailWrites();
  bool upstream_failed = true;
  EXPECT_THROW(RunOn(io,
                     [&]() -> net::awaitable<void> {
                       router::Context c(in.request, in.recorder, "127.0.0.1");
                       try {
                         co_await Forward(c, upstream.Target());
                       } catch (const AbortHandler&) {
                         upstream_failed = UpstreamFailed(c);
                         throw;
                       }
                     }),
               AbortHandler);
  EXPECT_FALSE(upstream_failed);
}

TEST(ReverseProxyTest, GoesThroughTheConfiguredHTTPProxy) {
  net::io_context io;
  Upstream proxy(io, [](tcp::socket& s, const Upstream::Request&) {
    return Answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nvia");
  });
  const client::ProxySettings settings{
      "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.Port()), "", "direct.example"};
  client::TransportOptions options;
  options.proxy = &settings;
  client::Transport transport(options);
  Incoming in;
  in.request.set(http::field::host, "svc.example");
  RunOn(io, [&]() -> net::awaitable<void> {
    router::Context c(in.request, in.recorder, "127.0.0.1");
    co_await Forward(c, client::ParseURL("http://core.example:8081/core/node?query=").value(),
                     transport);
  });
  ASSERT_EQ(proxy.requests.size(), 1u);
  EXPECT_EQ(proxy.requests[0].target(), "http://core.example:8081/core/node?query=");
  EXPECT_EQ(proxy.requests[0][http::field::host], "svc.example");
  EXPECT_EQ(proxy.requests[0][http::field::proxy_authorization], "Basic dXNlcjpwQHNz");
  EXPECT_EQ(in.recorder.Body(), "via");
}

}  // namespace
}  // namespace svc::proxy
