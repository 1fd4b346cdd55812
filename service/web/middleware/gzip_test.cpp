/*
 * Sends requests through the gzip handler and a test handler, then decodes what the
 * ResponseRecorder received and compares it with what was written. GzipRun performs the usual
 * two-handler run and keeps the recorder for inspection; the failure test builds its own chain
 * because it needs a handler in front of gzip. Gunzip accepts a stream that is still open, while
 * IsFinishedGzip demands a complete one, so together they tell flushed data from an ended stream.
 */
#include "service/web/middleware/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <stdexcept>
#include <string>

#include "service/web/router/response_recorder.h"
#include "service/web/router/test_util.h"

namespace svc::middleware {
namespace {

namespace http = boost::beast::http;
using router::Context;
using router::ResponseRecorder;
using router::testing::MakeRequest;
using router::testing::RunSync;

// Inflates gzip data; a stream that is not finished yet gives what it holds so far. Fails the
// test on corrupt data.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, matching the
  // wrapping the middleware produces; a raw or zlib stream would be reported as corrupt.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int result = Z_OK;
  while (result == Z_OK) {
    char buffer[4096];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    result = inflate(&stream, Z_SYNC_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
    // Input used up with room left in the buffer means nothing more can come out. If the output
    // fills the 4096 bytes exactly, another round runs, gets Z_BUF_ERROR when nothing is pending
    // and leaves the loop; that is why this result is accepted below.
    if (stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  EXPECT_TRUE(result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR) << result;
  inflateEnd(&stream);
  return out;
}

// Decodes in one call with Z_FINISH, which reports Z_STREAM_END only after the trailer's checksum
// and length have been verified. The output must fit the 1 MiB sink, or a complete stream would
// count as unfinished.
bool IsFinishedGzip(const std::string& data) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string sink(1 << 20, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(sink.data());
  stream.avail_out = static_cast<uInt>(sink.size());
  int result = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  return result == Z_STREAM_END;
}

// Both lists are present even when empty; AbsentListsExcludeNothing covers the case where they are
// not set.
config::GZIP Settings(std::vector<std::string> extensions, std::vector<std::string> paths) {
  config::GZIP settings;
  settings.Enable = true;
  settings.ExcludedExtentions = std::move(extensions);
  settings.ExcludedPaths = std::move(paths);
  return settings;
}

// One request through [gzip, handler] with the server's end-of-chain commit.
struct GzipRun {
  // Lets a test declare the run first and call Serve later, so that its handler can capture the
  // run and look at the writer in the middle of the request.
  GzipRun() = default;
  GzipRun(const config::GZIP& settings, router::Request request, router::Handler handler) {
    Serve(settings, std::move(request), std::move(handler));
  }
  void Serve(const config::GZIP& settings, router::Request request, router::Handler handler) {
    request_ = std::move(request);
    // The chain is a member because the context is given a pointer to it, and the handlers'
    // captures must stay alive while their coroutines run.
    chain_ = {GzipMiddleware(settings), std::move(handler)};
    Context c(request_, writer, "10.0.0.7");
    c.Reset(&chain_, "", {});
    RunSync([](Context& c) -> router::net::awaitable<void> {
      co_await c.Next();
      // Commits the head when the chain has sent nothing, so that the status and headers reach the
      // recorder even for an answer without a body.
      if (!c.Writer().Written()) co_await c.Writer().WriteHeaderNow();
    }(c));
  }
  // A missing header reads as an empty string here, so tests that demand absence count the field
  // instead.
  [[nodiscard]] std::string Sent(http::field name) const {
    return std::string(writer.SentHeader()[name]);
  }
  router::Request request_;
  router::HandlersChain chain_;
  ResponseRecorder writer;
};

router::Request GzipRequest(std::string_view target) {
  router::Request request = MakeRequest("GET", target);
  // The token is neither first nor bare: ShouldCompress looks for "gzip" anywhere in the value and
  // does not weigh the q parameter.
  request.set(http::field::accept_encoding, "deflate, gzip;q=1.0");
  return request;
}

TEST(Gzip, CompressesAndDropsContentLength) {
  std::string original;
  // Gives 18890 bytes, well over the 4096-byte steps in which both the middleware and Gunzip
  // produce output, so their loops have to run more than once on one side at least.
  for (int i = 0; i < 2000; ++i) original += "node-" + std::to_string(i) + ",";
  GzipRun run(Settings({}, {}), GzipRequest("/core/node"),
              [&](Context& c) -> router::net::awaitable<void> {
                // This is the uncompressed length. It must be gone from the sent head, because a
                // client would otherwise wait for more bytes than the compressed body has; the
                // writer erases it on the first Write, before the head is committed.
                c.SetHeader("Content-Length", std::to_string(original.size()));
                c.Writer().WriteHeader(201);
                // Several writes of uneven size, one of them empty.
                (void)co_await c.Writer().Write(std::string_view(original).substr(0, 10));
                (void)co_await c.Writer().Write("");
                (void)co_await c.Writer().Write(std::string_view(original).substr(10));
              });
  EXPECT_EQ(run.writer.Status(), 201);
  EXPECT_EQ(run.Sent(http::field::content_encoding), "gzip");
  EXPECT_EQ(run.Sent(http::field::vary), "Accept-Encoding");
  EXPECT_EQ(run.writer.SentHeader().count(http::field::content_length), 0u);
  EXPECT_TRUE(IsFinishedGzip(run.writer.Body()));
  EXPECT_EQ(Gunzip(run.writer.Body()), original);
  // Size is passed through from the inner writer, so it counts compressed bytes, not the bytes the
  // handler wrote.
  EXPECT_EQ(run.writer.Size(), static_cast<std::int64_t>(run.writer.Body().size()));
  EXPECT_LT(run.writer.Size(), static_cast<std::int64_t>(original.size()));
}

// The handler writes nothing, so all output comes from Finish: a gzip header and trailer around no
// data, which still has to decode.
TEST(Gzip, EmptyAnswerIsAnEmptyGzipStream) {
  GzipRun run(Settings({}, {}), GzipRequest("/core/node"),
              [](Context&) -> router::net::awaitable<void> { co_return; });
  EXPECT_EQ(run.Sent(http::field::content_encoding), "gzip");
  EXPECT_TRUE(IsFinishedGzip(run.writer.Body()));
  EXPECT_EQ(Gunzip(run.writer.Body()), "");
}

TEST(Gzip, RequestsThatAreNotCompressed) {
  struct Case {
    const char* name;
    const char* target;
    std::vector<std::pair<const char*, const char*>> headers;
    bool compressed;
  };
  const Case cases[] = {
      {"compressed", "/core/node", {{"Accept-Encoding", "gzip"}}, true},
      {"no gzip accepted", "/core/node", {{"Accept-Encoding", "br, deflate"}}, false},
      {"no Accept-Encoding", "/core/node", {}, false},
      {"upgrade",
       "/core/node",
       {{"Accept-Encoding", "gzip"}, {"Connection", "keep-alive, Upgrade"}},
       false},
      {"event stream requested",
       "/core/node",
       {{"Accept-Encoding", "gzip"}, {"Content-Type", "text/event-stream"}},
       false},
      {"excluded extension", "/core/swagger2/doc.json", {{"Accept-Encoding", "gzip"}}, false},
      {"extension must match exactly", "/core/a.jsonx", {{"Accept-Encoding", "gzip"}}, true},
      {"extension of the last segment only", "/a.json/b", {{"Accept-Encoding", "gzip"}}, true},
      {"excluded path prefix", "/core/swagger/index.html", {{"Accept-Encoding", "gzip"}}, false},
      {"prefix is byte-wise", "/core/swaggerx", {{"Accept-Encoding", "gzip"}}, false},
      {"escaped path is matched decoded",
       "/core/%73wagger/x",
       {{"Accept-Encoding", "gzip"}},
       false},
  };
  // The extension is compared as a whole, so ".jsonx" does not match ".json", and "/a.json/b" has
  // none because its last segment holds no dot. The path is a plain prefix, so "/core/swaggerx" is
  // excluded along with "/core/swagger/index.html".
  const config::GZIP settings = Settings({".json", ".png"}, {"/core/swagger"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router::Request request = MakeRequest("GET", c.target);
    for (const auto& [name, value] : c.headers) request.set(name, value);
    GzipRun run(settings, std::move(request), [](Context& c) -> router::net::awaitable<void> {
      (void)co_await c.Writer().Write("hello");
    });
    // Content-Encoding and the body must agree: a compressed case has the header and decodes to
    // "hello", any other has no such header and holds "hello" as written.
    EXPECT_EQ(run.writer.SentHeader().count(http::field::content_encoding), c.compressed ? 1u : 0u);
    EXPECT_EQ(c.compressed ? Gunzip(run.writer.Body()) : run.writer.Body(), "hello");
  }
}

TEST(Gzip, AbsentListsExcludeNothing) {
  config::GZIP settings;  // ExcludedExtentions and ExcludedPaths absent
  GzipRun run(
      settings, GzipRequest("/core/doc.json"),
      [](Context& c) -> router::net::awaitable<void> { (void)co_await c.Writer().Write("x"); });
  // The path ends in ".json", which other settings here exclude, so an absent list must behave
  // like an empty one.
  EXPECT_EQ(run.Sent(http::field::content_encoding), "gzip");
}

TEST(Gzip, FlushSendsEverythingWrittenSoFar) {
  // An event stream relayed piece by piece: after each Flush the client can decode every byte
  // written so far, although the gzip stream is not finished.
  GzipRun run;
  std::vector<std::string> seen_after_flush;
  run.Serve(Settings({}, {}), GzipRequest("/core/node"),
            [&](Context& c) -> router::net::awaitable<void> {
              // (No co_await inside gtest macros or over temporaries: g++ 12 miscompiles it.)
              const std::array<std::string_view, 2> pieces = {"data: one\n\n", "data: two\n\n"};
              for (std::string_view piece : pieces) {
                bool written = co_await c.Writer().Write(piece);
                bool flushed = co_await c.Writer().Flush();
                EXPECT_TRUE(written && flushed);
                // The body accumulates, so each snapshot decodes from the start and the second
                // holds both pieces. Without the sync flush, deflate could keep the latest piece
                // in its own buffer and the snapshot would fall short.
                seen_after_flush.push_back(Gunzip(run.writer.Body()));
              }
            });
  EXPECT_EQ(seen_after_flush,
            (std::vector<std::string>{"data: one\n\n", "data: one\n\ndata: two\n\n"}));
  // Each Flush reaches the inner writer once, and ending the stream adds no further flush.
  EXPECT_EQ(run.writer.Flushes(), 2);
  EXPECT_TRUE(IsFinishedGzip(run.writer.Body()));
}

TEST(Gzip, FailureBeforeAnyByteLeavesAPlainAnswer) {
  // The chain [recover, gzip, failing handler]: the recovering handler answers through the
  // writer it sees, which must be the plain one, without a gzip Content-Encoding.
  router::Request request = GzipRequest("/core/node");
  ResponseRecorder writer;
  router::HandlersChain chain = {[&writer](Context& c) -> router::net::awaitable<void> {
                                   // The flag carries the failure out of the catch block, because
                                   // co_await is not allowed inside a handler and the answer below
                                   // has to be awaited.
                                   bool failed = false;
                                   try {
                                     co_await c.Next();
                                   } catch (const std::runtime_error&) {
                                     failed = true;
                                   }
                                   EXPECT_TRUE(failed);
                                   // The gzip handler puts the plain writer back before it
                                   // rethrows; its compressing writer is a local that no longer
                                   // exists at this point.
                                   EXPECT_EQ(&c.Writer(), &writer);
                                   c.Writer().WriteHeader(500);
                                   (void)co_await c.Writer().Write("{\"code\":500}");
                                 },
                                 GzipMiddleware(Settings({}, {})),
                                 [](Context&) -> router::net::awaitable<void> {
                                   throw std::runtime_error("boom");
                                   // Never reached, but it makes the lambda a coroutine, so the
                                   // exception is thrown when the handler is awaited and not while
                                   // it is being called.
                                   co_return;
                                 }};
  Context c(request, writer, "10.0.0.7");
  c.Reset(&chain, "", {});
  RunSync(c.Next());
  EXPECT_EQ(writer.Status(), 500);
  EXPECT_EQ(writer.SentHeader().count(http::field::content_encoding), 0u);
  EXPECT_EQ(writer.Body(), "{\"code\":500}");
}

// Finish still hands the end of the gzip stream to the inner writer, so an empty body here depends
// on that writer dropping bytes for a 204.
TEST(Gzip, NoBodyStatusesStayEmpty) {
  GzipRun run(Settings({}, {}), GzipRequest("/core/node"),
              [](Context& c) -> router::net::awaitable<void> {
                c.Writer().WriteHeader(204);
                co_return;
              });
  EXPECT_EQ(run.writer.Status(), 204);
  EXPECT_EQ(run.writer.Body(), "");
  EXPECT_EQ(run.writer.Size(), 0);
}

// The search runs backwards and stops at the first "/" or ".": "/a/b.tar.gz" style names give only
// the last part, "/a.d/b" meets the slash first, and a final dot is itself the extension.
TEST(PathExtension, LastSegmentOnly) {
  EXPECT_EQ(PathExtension("/core/swagger/doc.json"), ".json");
  EXPECT_EQ(PathExtension("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(PathExtension("/a.d/b"), "");
  EXPECT_EQ(PathExtension("/a/b."), ".");
  EXPECT_EQ(PathExtension(""), "");
}

}  // namespace
}  // namespace svc::middleware
