/*
 * Checks the address text, the opening and checking of listeners, and the adoption of passed
 * descriptors. Splitting addresses and reading the activation variables run over tables of plain
 * values, while the other tests use real sockets. Those bind port 0 first and read the chosen port
 * back to build the next address, so they need no fixed free port. Many error texts are compared
 * whole, so rewording a message in the listening code means changing it here too.
 */
#include "service/web/httpserver/listen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <vector>

namespace svc::httpserver {
namespace {

TEST(ListenAddress, JoinedAsIs) {
  EXPECT_EQ(ListenAddress("", 8080), ":8080");
  EXPECT_EQ(ListenAddress("", 0), ":0");
  EXPECT_EQ(ListenAddress("[::1]", 80), "[::1]:80");
  // An IPv6 host without brackets is joined as it stands, and the split test below refuses the
  // result: the brackets must come with the host.
  EXPECT_EQ(ListenAddress("::1", 80), "::1:80");
}

TEST(ListenAddress, Split) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: an error is expected
    unsigned short port;
    const char* error_part;  // part of the error text
  };
  // A port error names the port text alone, so ":65536" yields "address 65536". "::1:80" is cut at
  // its last colon, and the colons left in "::1" cause the refusal.
  const Case cases[] = {
      {":8080", "", 8080, nullptr},
      {"127.0.0.1:0", "127.0.0.1", 0, nullptr},
      {"[::1]:443", "::1", 443, nullptr},
      {"localhost:65535", "localhost", 65535, nullptr},
      {"::1:80", nullptr, 0, "too many colons"},
      {":65536", nullptr, 0, "address 65536: invalid port"},
      {":-1", nullptr, 0, "address -1: invalid port"},
      {":", nullptr, 0, "invalid port"},
      {"[::1]", nullptr, 0, "missing port"},
      {"[::1:80", nullptr, 0, "missing ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string host;
    // Starts at 1, which no case expects, so a successful split that forgot to write the port
    // would fail even where 0 is expected.
    unsigned short port = 1;
    errors::Error err = SplitListenAddress(c.address, &host, &port);
    if (c.host == nullptr) {
      ASSERT_NE(err, nullptr);
      EXPECT_NE(err->Error().find(c.error_part), std::string::npos) << err->Error();
    } else {
      ASSERT_EQ(err, nullptr) << err->Error();
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(OpenAcceptor, BindsAndReportsFailures) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor first(io);
  ASSERT_EQ(OpenAcceptor(first, "127.0.0.1:0"), nullptr);
  unsigned short port = first.local_endpoint().port();
  EXPECT_NE(port, 0);

  boost::asio::ip::tcp::acceptor second(io);
  std::string taken = "127.0.0.1:" + std::to_string(port);
  // Listeners share addresses through SO_REUSEPORT, so this bind could succeed; the brief first
  // bind without that option is what reports the port as in use.
  errors::Error err = OpenAcceptor(second, taken);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "listen tcp " + taken + ": bind: Address already in use");
  EXPECT_FALSE(second.is_open());

  boost::asio::ip::tcp::acceptor every(io);
  // Unspecified holds for the dual-stack IPv6 socket and for the IPv4 fallback alike, so the test
  // passes without IPv6.
  ASSERT_EQ(OpenAcceptor(every, ":0"), nullptr);
  EXPECT_TRUE(every.local_endpoint().address().is_unspecified());

  boost::asio::ip::tcp::acceptor named(io);
  ASSERT_EQ(OpenAcceptor(named, "localhost:0"), nullptr);
  EXPECT_TRUE(named.local_endpoint().address().is_loopback());

  boost::asio::ip::tcp::acceptor bad(io);
  err = OpenAcceptor(bad, "::1:80");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "listen tcp ::1:80: address ::1:80: too many colons in address");
}

// The configuration check refuses what the listener would, with its words, and accepts a port
// that a running server holds.
TEST(CheckListenAddress, RefusesWhatOpenAcceptorRefusesButNotAPortInUse) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor running(io);
  ASSERT_EQ(OpenAcceptor(running, "127.0.0.1:0"), nullptr);
  const std::string held = "127.0.0.1:" + std::to_string(running.local_endpoint().port());
  // None of these needs port 8080 free: an empty host returns before any bind, and the others are
  // bound on port 0.
  for (const std::string& address : {held, std::string(":8080"), std::string("localhost:8080")}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(CheckListenAddress(address), nullptr);
  }
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: address -1: invalid port"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      // TEST-NET-1: no address of this machine.
      {"192.0.2.1:8080", "listen tcp 192.0.2.1:8080: bind: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    errors::Error err = CheckListenAddress(c.address);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.error);
    boost::asio::ip::tcp::acceptor acceptor(io);
    errors::Error opened = OpenAcceptor(acceptor, c.address);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->Error(), c.error);
  }
}

TEST(PassedFds, OnlyForThisProcessAndAWellFormedCount) {
  struct Case {
    const char* name;
    const char* pid;
    const char* fds;
    std::vector<int> expected;
  };
  // Descriptors count up from 3, so a count of 3 gives 3, 4 and 5. 100000 is well formed but above
  // the limit of 1024, and gives none.
  const Case cases[] = {
      {"one", "4242", "1", {3}},
      {"three", "4242", "3", {3, 4, 5}},
      {"unset", nullptr, nullptr, {}},
      {"no count", "4242", nullptr, {}},
      {"another process", "4243", "1", {}},
      {"zero", "4242", "0", {}},
      {"negative", "4242", "-1", {}},
      {"not a number", "4242", "two", {}},
      {"trailing text", "4242", "1 ", {}},
      {"pid with sign", "+4242", "1", {}},
      {"absurd count", "4242", "100000", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PassedFds(c.pid, c.fds, 4242), c.expected);
  }
}

TEST(AdoptListener, TakesAListeningTCPSocketOnly) {
  namespace net = boost::asio;
  using tcp = net::ip::tcp;
  net::io_context io;
  tcp::acceptor listening(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor adopted(io);
  // The acceptor owns what it adopts, so it gets a duplicate; otherwise both acceptors would close
  // the same descriptor.
  ASSERT_EQ(AdoptListener(adopted, ::dup(listening.native_handle())), nullptr);
  EXPECT_EQ(adopted.local_endpoint(), listening.local_endpoint());
  EXPECT_EQ(BoundAddress(adopted.native_handle()),
            "127.0.0.1:" + std::to_string(listening.local_endpoint().port()));

  tcp::socket unconnected(io);
  unconnected.open(tcp::v6());
  tcp::acceptor refused(io);
  const int fd = unconnected.native_handle();
  // A TCP socket that never listened passes the type check and fails the listening one. The
  // descriptor still belongs to `unconnected`, which closes it.
  errors::Error err = AdoptListener(refused, fd);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "listen fd " + std::to_string(fd) + ": not a listening TCP socket");
  EXPECT_FALSE(refused.is_open());
  EXPECT_EQ(BoundAddress(fd), "[::]:0");
}

}  // namespace
}  // namespace svc::httpserver
