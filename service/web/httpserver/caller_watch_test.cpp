#include "service/web/httpserver/caller_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <string>

namespace svc::httpserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The watch over a loopback TCP connection whose other end (the caller) follows a script: what it
// sends, whether it closes (or resets), and whether the watch is stopped before that.
TEST(CallerWatchTest, SeesTheCallerLeaveAndKeepsWhatItSent) {
  const std::string big(CallerWatch<tcp::socket>::kReadAheadLimit + 1000, 'p');
  struct Case {
    const char* name;
    std::string sends;
    enum { kStays, kCloses, kResets, kStopThenClose } then;
    int calls;         // of the callback
    std::size_t kept;  // bytes in the read buffer at the end
  };
  const Case cases[] = {
      {"closes", "", Case::kCloses, 1, 0},
      {"resets", "", Case::kResets, 1, 0},
      {"pipelines, then closes", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", Case::kCloses, 1,
       38},
      {"pipelines and stays", "GET /a HTTP/1.1\r\n\r\n", Case::kStays, 0, 19},
      // Past the read-ahead limit the watch stops reading and asks the kernel instead.
      {"sends more than the read-ahead, then closes", big, Case::kCloses, 1, 0},
      {"stopped before the caller closes", "x", Case::kStopThenClose, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket caller(io);
    caller.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    beast::flat_buffer buffer;
    CallerWatch<tcp::socket> watch(server, buffer);
    int calls = 0;
    bool settled = false;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          watch.Watch([&calls] { ++calls; });
          beast::error_code ec;
          if (!c.sends.empty()) {
            co_await net::async_write(caller, net::buffer(c.sends),
                                      net::redirect_error(net::use_awaitable, ec));
          }
          net::steady_timer pause(io, 50ms);
          co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
          if (c.then == Case::kStopThenClose) {
            watch.Stop();
            co_await watch.Settle();
            settled = !watch.Pending();
          }
          if (c.then == Case::kResets) caller.set_option(net::socket_base::linger(true, 0));
          if (c.then != Case::kStays) caller.close();
          // Long enough for a poll of the connection's state.
          pause.expires_after(CallerWatch<tcp::socket>::kPollInterval * 3);
          co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
          EXPECT_EQ(watch.CallerLeft(), c.calls == 1);
          watch.Stop();
          co_await watch.Settle();
          settled = !watch.Pending();
        },
        net::detached);
    io.run_for(5s);
    EXPECT_TRUE(settled);
    EXPECT_EQ(calls, c.calls);
    if (c.kept <= CallerWatch<tcp::socket>::kReadAheadLimit && c.kept > 0) {
      EXPECT_EQ(std::string(static_cast<const char*>(buffer.data().data()), buffer.size()),
                c.sends);
    }
    if (c.sends.size() > CallerWatch<tcp::socket>::kReadAheadLimit) {
      EXPECT_GE(buffer.size(), CallerWatch<tcp::socket>::kReadAheadLimit);
      EXPECT_LT(buffer.size(), c.sends.size());  // the rest stays with the kernel
    }
  }
}

// A watch asked for after the caller was seen leaving answers at once.
TEST(CallerWatchTest, AWatchAfterTheDepartureIsToldAtOnce) {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket caller(io);
  caller.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  beast::flat_buffer buffer;
  CallerWatch<tcp::socket> watch(server, buffer);
  int first = 0;
  int second = 0;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        watch.Watch([&first] { ++first; });
        caller.close();
        net::steady_timer pause(io, 50ms);
        beast::error_code ec;
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        watch.Watch([&second] { ++second; });
        watch.Stop();
        co_await watch.Settle();
      },
      net::detached);
  io.run_for(5s);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace svc::httpserver
