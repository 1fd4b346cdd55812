/*
 * Runs ConnWriter over a real local socket pair and checks what a client receives and decodes. A
 * Script plays the handler; scripts wrap one another to set a field first or to break off
 * half-way. Exchange resets the writer, runs the script, awaits Finish and shuts the sending side
 * down, while a second coroutine on the same io_context collects the bytes; an HTTP parser then
 * decodes them. The tests compare the resulting Wire with their expectations, apart from the one
 * for a vanished client, which drives the writer directly.
 */
#include "service/web/httpserver/conn_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>
#include <vector>

namespace svc::httpserver {
namespace {

using Local = net::local::stream_protocol::socket;
using Writer = ConnWriter<Local>;
using Script = std::function<net::awaitable<void>(Writer&)>;

// The raw bytes and the writer's verdicts are filled in while the coroutines run; head and body
// are derived from the bytes afterwards.
struct Wire {
  std::string bytes;        // everything the client received
  bool keep_alive = false;  // Finish's verdict
  bool needs_reset = false;
  std::string head;  // bytes up to the blank line
  std::string body;  // decoded by a real HTTP parser
};

// Defaults describe a plain HTTP/1.1 GET on a connection that may stay open. The first three go to
// Reset; shutting_down is the server's state, which the writer reads when it frames the head.
struct Options {
  unsigned version = 11;
  bool head = false;
  bool keep_alive = true;
  bool shutting_down = false;
};

// Runs the script against a writer on one end of a socket pair, then Finish, and collects the
// other end until the writer's side shuts down.
Wire Exchange(const Script& script, Options options = {}) {
  net::io_context io;
  // This is not a tcp::socket, so SendNow's immediate write is compiled out and whatever there is
  // to send goes through SendPending.
  Local server(io);
  Local client(io);
  net::local::connect_pair(server, client);
  // The writer keeps references to this flag, the deadline and the socket, so they are declared
  // before it and outlive it.
  std::atomic<bool> shutting_down{options.shutting_down};
  IODeadline deadline;
  Writer writer(server, shutting_down, deadline, std::chrono::seconds(5));
  writer.Reset(options.version, options.head, options.keep_alive);
  Wire wire;
  std::exception_ptr failure;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        co_await script(writer);
        // Finish sends what is still buffered, for a small answer the whole of it, so the verdicts
        // are taken after it and before the shutdown.
        wire.keep_alive = co_await writer.Finish();
        wire.needs_reset = writer.NeedsReset();
        boost::system::error_code ignored;
        // Gives the client its end of stream. Without it the read loop below would wait on and
        // io.run would not return.
        server.shutdown(Local::shutdown_send, ignored);
      },
      [&](std::exception_ptr e) { failure = e; });
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        char buffer[8192];
        beast::error_code ec;
        // Reading while the writer runs lets an answer larger than the socket's buffers make
        // progress. The loop ends on the end of stream, which arrives as an error.
        for (;;) {
          std::size_t n = co_await client.async_read_some(
              net::buffer(buffer), net::redirect_error(net::use_awaitable, ec));
          if (ec) break;
          wire.bytes.append(buffer, n);
        }
      },
      net::detached);
  io.run();
  if (failure) std::rethrow_exception(failure);

  // The 4 keeps the blank line in the head, so an answer without a body has bytes equal to head.
  wire.head = wire.bytes.substr(0, wire.bytes.find("\r\n\r\n") + 4);
  http::response_parser<http::string_body> parser;
  // The answer to a HEAD request may carry a Content-Length with no body after it; the parser
  // would otherwise wait for those bytes.
  parser.skip(options.head);
  // Makes one put go on into the body; without it the parser stops after the header.
  parser.eager(true);
  beast::error_code ec;
  parser.put(net::buffer(wire.bytes), ec);
  // A close-delimited body is complete only at the end of the stream. For a short length or a
  // missing last chunk, the same call reports partial_message.
  if (!parser.is_done()) parser.put_eof(ec);
  // A body shorter than its declared length is a partial message; what arrived is still kept.
  EXPECT_TRUE(!ec || ec == http::error::partial_message) << ec.message() << "\n" << wire.bytes;
  wire.body = parser.get().body();
  return wire;
}

Script Writes(std::vector<std::string> pieces) {
  // The coroutine reads its captures from the lambda object, so the Script must live until the
  // coroutine ends. Exchange takes it by reference and runs the loop to its end before returning.
  return [pieces](Writer& w) -> net::awaitable<void> {
    for (const std::string& piece : pieces) {
      if (piece == "<flush>") {
        (void)co_await w.Flush();
      } else {
        (void)co_await w.Write(piece);
      }
    }
  };
}

Script WithHeader(std::string name, std::string value, Script then) {
  return [name, value, then](Writer& w) -> net::awaitable<void> {
    // Set before the inner script runs, because a field set after the first Write has no effect.
    // Nested calls therefore set their fields from the outside in.
    w.Header().set(name, value);
    co_await then(w);
  };
}

TEST(ConnWriter, Framing) {
  // Larger than the writer's buffer, so the row that writes it cannot be held back until its
  // length is known.
  const std::string big(5000, 'a');
  struct Case {
    const char* name;
    Script script;
    Options options;
    std::string body;
    bool keep_alive;
    std::vector<std::string> in_head;
    std::vector<std::string> not_in_head;
  };
  // Expected fields mostly end in CR LF, so that "Content-Length: 5" cannot match a longer number.
  // In the X-Note row CR and LF each become a space, hence two spaces in "a  Set-Cookie". The text
  // itself stays in the value, so the row forbids it only at the start of a line.
  const std::vector<Case> cases = {
      {"small answer: one write with its length",
       Writes({"hel", "lo"}),
       {},
       "hello",
       true,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Date: "},
       {"Transfer-Encoding", "Connection"}},
      {"nothing written", Writes({}), {}, "", true, {"Content-Length: 0\r\n"}, {}},
      {"past the buffer: chunked",
       Writes({"x", big}),
       {},
       "x" + big,
       true,
       {"Transfer-Encoding: chunked\r\n"},
       {"Content-Length"}},
      {"flush commits a chunked answer",
       Writes({"a", "<flush>", "b"}),
       {},
       "ab",
       true,
       {"Transfer-Encoding: chunked\r\n"},
       {"Content-Length"}},
      {"declared length is kept, no chunking",
       WithHeader("Content-Length", "5", Writes({"ab", "<flush>", "cde"})),
       {},
       "abcde",
       true,
       {"Content-Length: 5\r\n"},
       {"Transfer-Encoding"}},
      {"invalid declared length is replaced",
       WithHeader("Content-Length", "5x", Writes({"abc"})),
       {},
       "abc",
       true,
       {"Content-Length: 3\r\n"},
       {"5x"}},
      {"declared length not reached: close",
       WithHeader("Content-Length", "10", Writes({"abc"})),
       {},
       "abc",
       false,
       {"Content-Length: 10\r\n"},
       {}},
      {"HEAD: length of what was written, no body",
       Writes({"hello"}),
       {.head = true},
       "",
       true,
       {"Content-Length: 5\r\n"},
       {"Transfer-Encoding"}},
      {"HTTP/1.0 keep-alive",
       Writes({"hi"}),
       {.version = 10},
       "hi",
       true,
       {"HTTP/1.1 200 OK\r\n", "Connection: keep-alive\r\n", "Content-Length: 2\r\n"},
       {}},
      {"HTTP/1.0 stream ends with the connection",
       Writes({"a", "<flush>", "b"}),
       {.version = 10},
       "ab",
       false,
       {"Connection: close\r\n"},
       {"Transfer-Encoding", "Content-Length"}},
      {"client asked to close",
       Writes({"hi"}),
       {.keep_alive = false},
       "hi",
       false,
       {"Connection: close\r\n"},
       {}},
      {"shutting down: keep-alive off",
       Writes({"hi"}),
       {.shutting_down = true},
       "hi",
       false,
       {"Connection: close\r\n"},
       {}},
      {"handler asked to close",
       WithHeader("Connection", "close", Writes({"hi"})),
       {},
       "hi",
       false,
       {"Connection: close\r\n"},
       {}},
      {"handler's Transfer-Encoding is ignored",
       WithHeader("Transfer-Encoding", "gzip", Writes({"hi"})),
       {},
       "hi",
       true,
       {"Content-Length: 2\r\n"},
       {"Transfer-Encoding"}},
      {"CR and LF inside a value cannot start a new field",
       WithHeader("X-Note", "a\r\nSet-Cookie: x=1", Writes({"hi"})),
       {},
       "hi",
       true,
       {"X-Note: a  Set-Cookie: x=1\r\n"},
       {"\nSet-Cookie"}},
      {"invalid field names are dropped",
       WithHeader("Bad Name", "v", Writes({"hi"})),
       {},
       "hi",
       true,
       {},
       {"Bad Name"}},
      {"handler's Date is kept",
       WithHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT", Writes({})),
       {},
       "",
       true,
       {"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire = Exchange(c.script, c.options);
    EXPECT_EQ(wire.body, c.body);
    // With 3 of 10 declared bytes sent, the client would read the next answer as the missing 7, so
    // that connection cannot be kept.
    EXPECT_EQ(wire.keep_alive, c.keep_alive);
    for (const std::string& text : c.in_head) {
      EXPECT_NE(wire.head.find(text), std::string::npos) << text << "\n" << wire.head;
    }
    for (const std::string& text : c.not_in_head) {
      EXPECT_EQ(wire.head.find(text), std::string::npos) << text << "\n" << wire.head;
    }
  }
}

TEST(ConnWriter, StatusAndSizeFollowTheCommitRules) {
  std::vector<std::string> seen;
  Wire wire = Exchange([&](Writer& w) -> net::awaitable<void> {
    // Size is -1 while nothing has been written, which differs from an empty body of size 0. The
    // bool prints as 0 or 1.
    seen.push_back("size " + std::to_string(w.Size()) + " written " + std::to_string(w.Written()));
    w.WriteHeader(404);
    w.WriteHeader(201);  // before commit the last status wins
    w.WriteHeader(7);    // not a status: ignored
    w.Header().set("X-Before", "1");
    // Three bytes fit the buffer, so nothing is on the wire yet. The Write commits the answer all
    // the same, which is why the calls after it change neither status nor fields.
    bool ok = co_await w.Write("abc");
    w.WriteHeader(500);              // after commit: ignored
    w.Header().set("X-After", "1");  // after commit: no effect
    seen.push_back("ok " + std::to_string(ok) + " status " + std::to_string(w.Status()) + " size " +
                   std::to_string(w.Size()));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"size -1 written 0", "ok 1 status 201 size 3"}));
  EXPECT_NE(wire.head.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << wire.head;
  EXPECT_NE(wire.head.find("X-Before: 1\r\n"), std::string::npos);
  EXPECT_EQ(wire.head.find("X-After"), std::string::npos);
}

TEST(ConnWriter, DeclaredLengthRefusesBytesBeyondIt) {
  std::vector<bool> results;
  Wire wire = Exchange([&](Writer& w) -> net::awaitable<void> {
    w.Header().set(http::field::content_length, "10");
    const std::array<std::string_view, 3> pieces = {"012345", "6789ab", "6789"};
    // 6 bytes fit into 10. The next 6 would make 12 and are refused whole, not cut: had 4 of them
    // been taken, the last piece would not fit. It does, 6 + 4 = 10, and leaves no room for the
    // "x" that follows.
    for (std::string_view piece : pieces) {
      bool ok = co_await w.Write(piece);
      results.push_back(ok);
    }
    bool extra = co_await w.Write("x");
    results.push_back(extra);
    EXPECT_EQ(w.Size(), 10);
  });
  EXPECT_EQ(results, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(wire.body, "0123456789");
  // A refused Write does not fail the answer: the declared 10 bytes all went out, so the
  // connection stays usable.
  EXPECT_TRUE(wire.keep_alive);
}

// WriteNow answers as Write would for what fits the buffer, and leaves bytes that overflow it to
// Write untouched.
TEST(ConnWriter, WriteNowTakesWhatFitsAndLeavesTheRestToWrite) {
  // Fills the buffer exactly when it is empty; behind the 5 bytes of "small" it overflows.
  const std::string big(Writer::kBufferSize, 'b');
  std::vector<std::optional<bool>> now;
  Wire wire = Exchange([&](Writer& w) -> net::awaitable<void> {
    w.Header().set(http::field::content_length, std::to_string(5 + big.size()));
    now.push_back(w.WriteNow("small"));
    now.push_back(w.WriteNow(big));
    // The overflowing WriteNow took nothing, so the same bytes can be given to Write without being
    // sent twice.
    EXPECT_EQ(w.Size(), 5);
    EXPECT_TRUE(co_await w.Write(big));
    now.push_back(w.WriteNow("x"));  // beyond the declared length
  });
  // An empty optional means "use Write"; false means refused. The last "x" is past the declared 5
  // + kBufferSize bytes, so Write would refuse it as well.
  EXPECT_EQ(now, (std::vector<std::optional<bool>>{true, std::nullopt, false}));
  EXPECT_EQ(wire.body, "small" + big);
  EXPECT_TRUE(wire.keep_alive);
}

TEST(ConnWriter, NoBodyForStatusesWithoutOne) {
  struct Case {
    int status;
    const char* declared;      // a Content-Length set by the handler (a relayed answer's), or null
    const char* length_field;  // the field on the wire, or null for none
  };
  const Case cases[] = {
      {204, nullptr, nullptr},
      {304, nullptr, nullptr},
      // A 204 never carries a length: a strict client would wait for the bytes it promises.
      {204, "5", nullptr},
      // A 304's length is that of the 200 it stands for, not of a body.
      {304, "5", "Content-Length: 5\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.declared != nullptr ? " with a length" : ""));
    // Starts as true, so the check below passes only when Write ran and refused the body.
    bool accepted = true;
    Wire wire = Exchange([&](Writer& w) -> net::awaitable<void> {
      if (c.declared != nullptr) w.Header().set(http::field::content_length, c.declared);
      w.WriteHeader(c.status);
      accepted = co_await w.Write("body");
    });
    EXPECT_FALSE(accepted);
    if (c.length_field == nullptr) {
      EXPECT_EQ(wire.head.find("Content-Length"), std::string::npos) << wire.head;
    } else {
      EXPECT_NE(wire.head.find(c.length_field), std::string::npos) << wire.head;
    }
    EXPECT_EQ(wire.bytes, wire.head);  // nothing after the head
    EXPECT_TRUE(wire.keep_alive);
  }
}

TEST(ConnWriter, TrailersFollowTheLastChunk) {
  Wire streamed = Exchange([](Writer& w) -> net::awaitable<void> {
    (void)co_await w.Write("a");
    (void)co_await w.Flush();
    (void)co_await w.Write("b");
    w.AddTrailer("X-Checksum", "abc");
    // A name that is not a valid field name is dropped, as it is in the head.
    w.AddTrailer("X-Bad\r\nName", "dropped");
  });
  EXPECT_EQ(streamed.body, "ab");
  // "a" left with the flush and "b" waits for Finish, so it gets its own chunk. The exact ending
  // also proves the bad trailer absent: nothing stands between the "0" line and the blank line but
  // X-Checksum.
  EXPECT_TRUE(streamed.bytes.ends_with("1\r\nb\r\n0\r\nX-Checksum: abc\r\n\r\n")) << streamed.bytes;

  // Trailers on an answer that was never flushed still need chunked framing.
  Wire whole = Exchange([](Writer& w) -> net::awaitable<void> {
    (void)co_await w.Write("a");
    w.AddTrailer("X-Checksum", "abc");
  });
  // Without the trailer this answer would be complete in the buffer and get a Content-Length of 1.
  EXPECT_NE(whole.head.find("Transfer-Encoding: chunked"), std::string::npos) << whole.head;
  EXPECT_TRUE(whole.bytes.ends_with("1\r\na\r\n0\r\nX-Checksum: abc\r\n\r\n")) << whole.bytes;
}

TEST(ConnWriter, VanishedClientFailsWrites) {
  net::io_context io;
  Local server(io);
  Local client(io);
  net::local::connect_pair(server, client);
  // Closed before the writer starts, so its first socket write fails.
  client.close();
  std::atomic<bool> shutting_down{false};
  IODeadline deadline;
  Writer writer(server, shutting_down, deadline, std::chrono::seconds(5));
  writer.Reset(11, false, true);
  std::vector<bool> results;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // Far more than the buffer holds, so this Write reaches the socket and sees the failure. A
        // short one would be buffered and return true.
        bool big = co_await writer.Write(std::string(100000, 'x'));
        // "y" would fit the buffer, but the failure sticks: it is refused without another try at
        // the socket.
        bool more = co_await writer.Write("y");
        bool flushed = co_await writer.Flush();
        bool keep = co_await writer.Finish();
        results = {big, more, flushed, keep};
      },
      net::detached);
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{false, false, false, false}));
  EXPECT_TRUE(writer.Failed());
}

// A handler that fails half-way: the part written, then Abandon, then what the recovery adds.
Script Abandoning(Script before, std::string after) {
  // The Write after Abandon may be accepted or refused, depending on the framing; its result is
  // dropped because the tests look at the wire.
  return [before, after](Writer& w) -> net::awaitable<void> {
    co_await before(w);
    w.Abandon();
    (void)co_await w.Write(after);
  };
}

TEST(ConnWriter, AbandonedAnswerNeverLooksComplete) {
  const std::string big(5000, 'a');
  struct Case {
    const char* name;
    Script script;
    Options options;
    std::string must_end_with;     // the last bytes on the wire
    std::string must_not_contain;  // bytes that would complete the message
    bool needs_reset;
  };
  // In the first row 8 + 7 = 15 bytes go out as one chunk, with no "0" chunk behind it. In the
  // declared row 5 bytes are flushed and the other 7 would make exactly 12, a whole message to the
  // client, so they are refused.
  const std::vector<Case> cases = {
      {"still buffered: goes out chunked without the last chunk",
       Abandoning(Writes({"partial;"}), "{error}"),
       {},
       "partial;{error}\r\n",
       "0\r\n\r\n",
       false},
      {"already chunked",
       Abandoning(Writes({"x", big}), "{error}"),
       {},
       "{error}\r\n",
       "0\r\n\r\n",
       false},
      {"declared length: the error body would complete it, so it is refused",
       WithHeader("Content-Length", "12", Abandoning(Writes({"12345", "<flush>"}), "6789012")),
       {},
       "12345",
       "6789012",
       false},
      {"HTTP/1.0 without a length: only a reset tells",
       Abandoning(Writes({"part"}), "{error}"),
       {.version = 10},
       "part{error}",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire = Exchange(c.script, c.options);
    // The client is still waiting for the end of this message, or takes the close for it, so no
    // further answer may follow on the connection.
    EXPECT_FALSE(wire.keep_alive);
    EXPECT_EQ(wire.needs_reset, c.needs_reset);
    EXPECT_TRUE(wire.bytes.ends_with(c.must_end_with)) << wire.bytes.substr(wire.head.size());
    // Searching for an empty string finds it at position 0, so a row with nothing to forbid skips
    // the check.
    if (!c.must_not_contain.empty()) {
      EXPECT_EQ(wire.bytes.find(c.must_not_contain), std::string::npos) << wire.bytes;
    }
  }
}

// The head's lines in their order: the handler's fields as set, then the framing the writer adds.
TEST(ConnWriter, HeadKeepsTheFieldOrder) {
  const Script script =
      WithHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT", WithHeader("X-A", "1", Writes({"hi"})));
  // HTTP/1.0 makes the writer add two fields, the length and then Connection, so their order is
  // checked too. The fixed Date allows an exact comparison of the head.
  EXPECT_EQ(Exchange(script, {.version = 10}).head,
            "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-A: 1\r\n"
            "Content-Length: 2\r\nConnection: keep-alive\r\n\r\n");
}

}  // namespace
}  // namespace svc::httpserver
