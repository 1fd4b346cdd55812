#include "service/web/client/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace svc::client {
namespace {

// The bytes Beast's own serializer writes for a request.
std::string SerializedByBeast(const RequestMessage& request) {
  std::ostringstream out;
  out << request;
  return out.str();
}

// Write lays requests out itself: byte for byte what Beast's serializer sends.
TEST(AppendRequestHeadTest, GivesTheBytesOfBeastsSerializer) {
  const auto make = [](http::verb method, std::string_view target, unsigned version) {
    RequestMessage request(method, boost::beast::string_view(target.data(), target.size()),
                           version);
    request.set(http::field::host, "core.local:8080");
    return request;
  };
  std::vector<std::pair<std::string, RequestMessage>> cases;
  cases.emplace_back("GET without a body", make(http::verb::get, "/core/node?query=%7B%7D", 11));
  {
    RequestMessage r = make(http::verb::post, "/a", 11);
    r.body() = R"({"a":1})";
    r.content_length(r.body().size());
    cases.emplace_back("POST with a length", std::move(r));
  }
  {
    RequestMessage r = make(http::verb::get, "/", 11);
    r.method_string("PURGE");
    r.insert("X-Forwarded-For", "10.0.0.1, 127.0.0.1");
    r.insert("Accept", "a");
    r.insert("Accept", "b");
    cases.emplace_back("another method, repeated fields", std::move(r));
  }
  {
    RequestMessage r = make(http::verb::put, "/c", 11);
    r.body() = std::string(300, 'x');
    r.chunked(true);
    cases.emplace_back("chunked with a body", std::move(r));
  }
  cases.emplace_back("HTTP/1.0", make(http::verb::head, "/h", 10));

  for (const auto& [name, request] : cases) {
    std::string ours;
    AppendRequestHead(ours, request);
    if (request.chunked()) {
      ours += request.body();
      ours += request.body().empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
    } else {
      ours += request.body();
    }
    EXPECT_EQ(ours, SerializedByBeast(request)) << name;
  }
}

// A connection to a loopback peer that reads on its own thread.
class ConnectionToPeer : public testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    tcp::socket socket(io_);
    socket.connect(acceptor_.local_endpoint());
    acceptor_.accept(peer_);
    connection_ = std::make_unique<Connection>(std::move(socket));
    connection_->Socket().non_blocking(true);
  }

  // What the peer reads, on a thread of its own, while `write` runs here and until the
  // connection is closed after it.
  std::string ReadWhile(const std::function<void()>& write) {
    std::string got;
    std::thread reader([&] {
      beast::error_code ec;  // the end of the stream
      net::read(peer_, net::dynamic_buffer(got), ec);
    });
    write();
    connection_->Close();
    reader.join();
    return got;
  }

  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::socket peer_{io_};
  std::unique_ptr<Connection> connection_;
};

TEST_F(ConnectionToPeer, SendsARequestThatFitsAtOnce) {
  RequestMessage request(http::verb::post, "/c", 11);
  request.chunked(true);  // an empty chunked body: the last chunk alone
  const std::string want = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  const std::string got = ReadWhile([&] {
    beast::error_code ec;
    EXPECT_TRUE(connection_->WriteNow(request, ec));
    EXPECT_FALSE(ec);
  });
  EXPECT_EQ(got, want);
}

// A body larger than the send buffer: WriteNow sends part, WriteRest the rest from where it
// stopped.
TEST_F(ConnectionToPeer, WritesTheRestOfALargeRequestFromWhereItStopped) {
  RequestMessage request(http::verb::put, "/big", 11);
  request.body().resize(16 << 20);
  for (std::size_t i = 0; i < request.body().size(); ++i) {
    request.body()[i] = static_cast<char>('a' + i % 23);
  }
  request.chunked(true);
  std::string want;
  AppendRequestHead(want, request);
  want += request.body() + "\r\n0\r\n\r\n";
  const std::string got = ReadWhile([&] {
    beast::error_code ec;
    EXPECT_FALSE(connection_->WriteNow(request, ec));
    EXPECT_FALSE(ec);
    net::co_spawn(io_, connection_->WriteRest(ec), net::detached);
    io_.run();
    EXPECT_FALSE(ec);
  });
  EXPECT_TRUE(got == want) << "the bytes differ from " << got.size() << " read";
}

}  // namespace
}  // namespace svc::client
