/*
 * Compares, byte for byte and without a socket, what AnswerFramer puts on the wire for a request
 * and a handler's calls. Play drives a fresh framer through a row's steps: Take first, Next for
 * what does not fit, Sent after the write, then a last Next to end the answer. Keep-alive, framing
 * and the need for a reset are read after that end. Separate tests cover a broken-off answer
 * without a length and a failed write.
 */
#include "service/web/httpserver/answer_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace svc::httpserver {
namespace {

using Framing = AnswerFramer::Framing;

// Joins the pieces in order, as a gathered write would. Their sum must match pieces.total, because
// ConnWriter compares the bytes sent with it to tell whether a rest is pending.
std::string Bytes(const AnswerFramer::Pieces& pieces) {
  std::string out;
  for (const auto& buffer : pieces.buffers) {
    out.append(static_cast<const char*>(buffer.data()), buffer.size());
  }
  EXPECT_EQ(out.size(), pieces.total);
  return out;
}

struct Answer {
  std::string bytes;
  bool keep_alive = false;
  Framing framing = Framing::kUndecided;
  bool needs_reset = false;
};

// A row names what differs from a plain HTTP/1.1 request answered with 200, a length and
// keep-alive. Designated initializers must follow the order of declaration.
struct Case {
  const char* name;
  unsigned version = 11;
  bool head = false;  // a HEAD request
  int status = 200;
  const char* declared = nullptr;  // the handler's Content-Length
  // The handler's steps: body bytes, or "<flush>", "<abandon>", "<trailer>" (X-C: abc).
  std::vector<std::string> steps = {};
  bool shutting_down = false;
  std::string bytes = {};  // everything on the wire
  bool keep_alive = true;
  Framing framing = Framing::kLength;
};

// Plays the steps as the connection's writer does, with a socket that takes every write whole.
Answer Play(const Case& c) {
  AnswerFramer framer;
  framer.Reset(c.version, c.head, /*keep_alive=*/true);
  // A fixed Date keeps the head the same from run to run, so that whole answers can be compared.
  framer.Header().set("Date", "x");
  if (c.declared != nullptr) framer.Header().set("Content-Length", c.declared);
  framer.SetStatus(c.status);
  Answer answer;
  auto send = [&](std::string_view data, bool final) {
    answer.bytes += Bytes(framer.Next(data, final, c.shutting_down));
    framer.Sent(true);
  };
  for (const std::string& step : c.steps) {
    if (step == "<flush>") {
      framer.Commit();
      // With the head out and nothing buffered, a second flush in a row has nothing to send. In
      // chunked framing a chunk of size 0 would end the message.
      if (!framer.HeadSentWithEmptyBuffer()) send({}, false);
    } else if (step == "<abandon>") {
      framer.Abandon();
    } else if (step == "<trailer>") {
      framer.AddTrailer("X-C", "abc");
    } else if (!framer.Take(step).has_value()) {
      send(step, false);
    }
  }
  // After Abandon the last send is not final, so the rest goes out without a last chunk or a
  // computed length.
  send({}, !framer.Abandoned());
  answer.keep_alive = framer.KeepAlive();
  answer.framing = framer.framing();
  answer.needs_reset = framer.NeedsReset();
  return answer;
}

TEST(AnswerFramer, StatusVersionHeadLengthAndFlushesGiveTheseBytes) {
  // One byte more than the buffer holds. After "x" the chunk carries 1 + 4097 = 4098 bytes, the
  // hexadecimal 1002 of the overflow case.
  const std::string big(AnswerFramer::kBufferSize + 1, 'a');
  const std::string ok = "HTTP/1.1 200 OK\r\nDate: x\r\n";
  // In the abandoned cases "part;" and "{e}" make 5 + 3 = 8 bytes. Without a declared length they
  // share one chunk of size 8. With 8 declared, "{e}" would make the answer look whole, so it is
  // refused and the client counts 5 of 8.
  const std::vector<Case> cases = {
      {.name = "complete at the end: its length",
       .steps = {"hel", "lo"},
       .bytes = ok + "Content-Length: 5\r\n\r\nhello"},
      {.name = "nothing written", .bytes = ok + "Content-Length: 0\r\n\r\n"},
      {.name = "a flush: chunked, the last chunk at the end",
       .steps = {"a", "<flush>", "b"},
       .bytes = ok + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n",
       .framing = Framing::kChunked},
      {.name = "two flushes in a row send one chunk",
       .steps = {"a", "<flush>", "<flush>"},
       .bytes = ok + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       .framing = Framing::kChunked},
      {.name = "past the buffer: chunked, the overflow in the same chunk",
       .steps = {"x", big},
       .bytes = ok + "Transfer-Encoding: chunked\r\n\r\n1002\r\nx" + big + "\r\n0\r\n\r\n",
       .framing = Framing::kChunked},
      {.name = "trailers need chunks",
       .steps = {"a", "<trailer>"},
       .bytes = ok + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-C: abc\r\n\r\n",
       .framing = Framing::kChunked},
      {.name = "declared length across a flush",
       .declared = "3",
       .steps = {"ab", "<flush>", "c", "d"},
       .bytes = ok + "Content-Length: 3\r\n\r\nabc"},
      {.name = "declared length not reached: close",
       .declared = "10",
       .steps = {"abc"},
       .bytes = ok + "Content-Length: 10\r\n\r\nabc",
       .keep_alive = false},
      {.name = "HTTP/1.0, complete: its length and keep-alive",
       .version = 10,
       .steps = {"hi"},
       .bytes = ok + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nhi"},
      {.name = "HTTP/1.0 flushed: ends with the connection",
       .version = 10,
       .steps = {"a", "<flush>", "b"},
       .bytes = ok + "Connection: close\r\n\r\nab",
       .keep_alive = false,
       .framing = Framing::kClose},
      {.name = "HEAD: the length of what a GET carries, no body",
       .head = true,
       .steps = {"hello"},
       .bytes = ok + "Content-Length: 5\r\n\r\n",
       .framing = Framing::kNone},
      {.name = "HEAD with nothing written: no length",
       .head = true,
       .bytes = ok + "\r\n",
       .framing = Framing::kNone},
      {.name = "HEAD flushed: no length, no chunks",
       .head = true,
       .steps = {"a", "<flush>"},
       .bytes = ok + "\r\n",
       .framing = Framing::kNone},
      {.name = "HEAD keeps a declared length",
       .head = true,
       .declared = "7",
       .bytes = ok + "Content-Length: 7\r\n\r\n",
       .framing = Framing::kNone},
      {.name = "204 drops a length and refuses a body",
       .status = 204,
       .declared = "5",
       .steps = {"body"},
       .bytes = "HTTP/1.1 204 No Content\r\nDate: x\r\n\r\n",
       .framing = Framing::kNone},
      {.name = "304 keeps the length of the 200 it stands for",
       .status = 304,
       .declared = "5",
       .steps = {"body"},
       .bytes = "HTTP/1.1 304 Not Modified\r\nDate: x\r\nContent-Length: 5\r\n\r\n",
       .framing = Framing::kNone},
      {.name = "shutting down: keep-alive off",
       .steps = {"hi"},
       .shutting_down = true,
       .bytes = ok + "Content-Length: 2\r\nConnection: close\r\n\r\nhi",
       .keep_alive = false},
      {.name = "abandoned while buffered: chunks, never the last",
       .steps = {"part;", "<abandon>", "{e}"},
       .bytes = ok + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n8\r\npart;{e}\r\n",
       .keep_alive = false,
       .framing = Framing::kChunked},
      {.name = "abandoned with a declared length: never reaches it",
       .declared = "8",
       .steps = {"part;", "<abandon>", "{e}"},
       .bytes = ok + "Content-Length: 8\r\nConnection: close\r\n\r\npart;",
       .keep_alive = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Play(c);
    EXPECT_EQ(answer.bytes, c.bytes);
    EXPECT_EQ(answer.keep_alive, c.keep_alive);
    EXPECT_EQ(answer.framing, c.framing);
    // The abandoned rows show the break by a missing last chunk or a short body, and the
    // close-delimited row ended normally, so none needs a reset.
    EXPECT_FALSE(answer.needs_reset);
  }
}

// A close-delimited answer that broke off looks complete to the client unless the connection is
// reset.
TEST(AnswerFramer, AnAbandonedCloseDelimitedAnswerNeedsAReset) {
  // Nothing was sent before Abandon, yet no length is computed, and HTTP/1.0 has no chunks: the
  // end of the connection has to mark the end of the body.
  const Answer answer =
      Play({.name = "HTTP/1.0", .version = 10, .steps = {"part", "<abandon>", "{e}"}});
  EXPECT_EQ(answer.bytes, "HTTP/1.1 200 OK\r\nDate: x\r\nConnection: close\r\n\r\npart{e}");
  EXPECT_EQ(answer.framing, Framing::kClose);
  EXPECT_TRUE(answer.needs_reset);
  EXPECT_FALSE(answer.keep_alive);
}

TEST(AnswerFramer, AFailedWriteRefusesTheRest) {
  AnswerFramer framer;
  framer.Reset(11, false, true);
  (void)framer.Next("abc", false, false);
  framer.Sent(false);
  EXPECT_TRUE(framer.Failed());
  // The result must hold false: an empty optional would send the caller on to Next with the bytes.
  EXPECT_EQ(framer.Take("x"), false);
  EXPECT_FALSE(framer.KeepAlive());
}

}  // namespace
}  // namespace svc::httpserver
