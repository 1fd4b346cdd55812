#include "service/web/socketio/drain_aware_buffer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace svc::socketio {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A loopback connection: `client` writes, `server` (on `io`) reads.
struct Connection {
  net::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};

  explicit Connection(bool reports) {
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    server.non_blocking(true);
    if (reports) {
      EXPECT_TRUE(EnableDrainReports(server.native_handle()));
    }
  }

  void Send(std::string_view bytes) { net::write(client, net::buffer(bytes)); }
  void EndSending() { client.shutdown(tcp::socket::shutdown_send); }

  // Waits until the server's side has what was sent (and the end, when `end`).
  void AwaitArrival(bool end) {
    pollfd watched{server.native_handle(), static_cast<short>(end ? POLLRDHUP : POLLIN), 0};
    ASSERT_EQ(::poll(&watched, 1, 2000), 1);
  }
};

struct Outcome {
  Received received;
  std::string bytes;
  boost::system::error_code ec;
};

Outcome ReadOnce(Connection& c, std::size_t size) {
  std::array<char, 64> buffer{};
  Outcome outcome;
  std::size_t n = 0;
  outcome.received = ReceiveOnce(c.server.native_handle(), buffer.data(), size, 0, outcome.ec, n);
  outcome.bytes.assign(buffer.data(), n);
  return outcome;
}

// What one read reports: drained only when the kernel said nothing, not even an end, is left.
TEST(ReceiveOnceTest, ReportsWhatIsLeftQueued) {
  struct Case {
    const char* name;
    bool reports;
    std::string_view sent;
    bool end;
    std::size_t size;
    Received want;
    std::string_view want_bytes;
  };
  const Case cases[] = {
      {"nothing sent yet", true, "", false, 64, Received::kNothing, ""},
      {"all that was sent", true, "GET / HTTP/1.1\r\n\r\n", false, 64, Received::kDrained,
       "GET / HTTP/1.1\r\n\r\n"},
      {"more than the buffer takes", true, "0123456789", false, 4, Received::kSome, "0123"},
      {"bytes with the end behind them", true, "bye", true, 64, Received::kSome, "bye"},
      {"without the kernel's report", false, "abc", false, 64, Received::kSome, "abc"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Connection c(test.reports);
    if (!test.sent.empty()) c.Send(test.sent);
    if (test.end) c.EndSending();
    if (!test.sent.empty()) c.AwaitArrival(test.end);
    const Outcome got = ReadOnce(c, test.size);
    EXPECT_EQ(got.received, test.want);
    EXPECT_EQ(got.bytes, test.want_bytes);
    EXPECT_FALSE(got.ec);
  }
}

TEST(ReceiveOnceTest, GivesTheEndAndErrorsAsAsioDoes) {
  Connection c(true);
  c.EndSending();
  c.AwaitArrival(true);
  Outcome got = ReadOnce(c, 64);
  EXPECT_EQ(got.received, Received::kSome);
  EXPECT_EQ(got.ec, net::error::eof);

  const int bad = -1;
  std::size_t n = 7;
  boost::system::error_code ec;
  char byte;
  EXPECT_EQ(ReceiveOnce(bad, &byte, 1, 0, ec, n), Received::kSome);
  EXPECT_EQ(ec, net::error::bad_descriptor);
  EXPECT_EQ(n, 0u);
}

// Reads on the loop: after a read that emptied the socket, the next one waits for the poller,
// and still gets bytes that came meanwhile, and an end that came together with the last bytes,
// also after a peek has seen that end.
TEST(DrainAwareBufferTest, ReadsOnTheLoopMissNeitherLaterBytesNorAnEnd) {
  Connection c(true);
  const auto read = [&c](net::socket_base::message_flags flags = 0) {
    std::array<char, 64> buffer{};
    std::optional<Outcome> outcome;
    c.server.async_receive(DrainAwareBuffer(buffer.data(), buffer.size()), flags,
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             outcome = Outcome{Received::kSome, std::string(buffer.data(), n), ec};
                           });
    c.io.restart();
    c.io.run_for(std::chrono::seconds(2));
    return outcome;
  };

  c.Send("one");
  c.AwaitArrival(false);
  std::optional<Outcome> got = read();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, "one");

  c.Send("two");  // comes after a read that emptied the socket
  got = read();
  ASSERT_TRUE(got.has_value()) << "bytes after a drained read were never read";
  EXPECT_EQ(got->bytes, "two");

  c.Send("three");  // bytes and the end, announced to the poller at once
  c.EndSending();
  c.AwaitArrival(true);
  got = read();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, "three");
  got = read(net::socket_base::message_peek);
  ASSERT_TRUE(got.has_value()) << "an end that came with the last bytes was never seen";
  EXPECT_EQ(got->ec, net::error::eof);
  got = read();
  ASSERT_TRUE(got.has_value()) << "a peek at the end hid it from the next read";
  EXPECT_EQ(got->ec, net::error::eof);
}

}  // namespace
}  // namespace svc::socketio
