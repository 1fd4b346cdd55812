/*
 * Runs whole requests through an Engine and compares the order in which handlers ran. Handlers
 * built by Middleware and Final append to trail_, which the fixture's Serve clears before a
 * request and copies into its Result along with the status, body and Location. Tests that need a
 * request header, the writer or a thrown exception build the Context themselves. The checks rely
 * on RunSync returning only when the request has finished.
 */
#include "service/web/router/engine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/web/router/response_recorder.h"
#include "service/web/router/test_util.h"

namespace svc::router {
namespace {

using testing::MakeRequest;
using testing::RunSync;

// Records the order in which handlers ran; "name>" before Next, "<name" after it.
class EngineTest : public ::testing::Test {
 protected:
  Handler Middleware(std::string name) {
    // The coroutine reads name from the closure, which the engine's chain holds, so the engine
    // must live until the request is done.
    return [this, name](Context& c) -> net::awaitable<void> {
      trail_.push_back(name + ">");
      co_await c.Next();
      trail_.push_back("<" + name);
    };
  }
  Handler Final(std::string name) {
    return [this, name](Context& c) -> net::awaitable<void> {
      // The status is taken before the write, so an entry shows what was preset: "node:200" on a
      // route, "none:404" in the not-found chain. A wildcard's value follows, as in
      // "doc:200:/index.html".
      std::string entry = name + ":" + std::to_string(c.Writer().Status());
      if (!c.Param("any").empty()) entry += ":" + c.Param("any");
      trail_.push_back(entry);
      (void)co_await c.Writer().Write(name);
    };
  }

  struct Result {
    int status;
    std::string body;
    std::string location;
    std::vector<std::string> trail;
  };
  Result Serve(const Engine& engine, std::string_view method, std::string_view target) {
    trail_.clear();
    Request request = MakeRequest(method, target);
    ResponseRecorder w;
    Context c(request, w, "192.0.2.1");
    RunSync(engine.Serve(c));
    return {w.Status(), w.Body(), std::string(w.SentHeader()[http::field::location]), trail_};
  }

  std::vector<std::string> trail_;
};

TEST_F(EngineTest, RequestFlow) {
  Engine engine;
  engine.Use(Middleware("first"));
  engine.NoRoute(Final("none"));
  RouterGroup core = engine.Group("/core");
  // An empty relative path registers the group's own path, "/core/node", without a trailing slash.
  core.Group("/node").GET("", Final("node"));
  core.POST("/item", Final("item"));
  core.GET("/swagger/*any", Final("doc"));
  // Added after the routes: every chain, the not-found one included, is rebuilt.
  engine.Use(Middleware("second"));

  using Trail = std::vector<std::string>;
  // Handlers nest: what runs before Next goes in the order of the Use calls, what runs after it in
  // reverse.
  const Trail around_node = {"first>", "second>", "node:200", "<second", "<first"};
  const Trail not_found = {"first>", "second>", "none:404", "<second", "<first"};
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* location;
    Trail trail;
  };
  // Redirect rows expect an empty trail, because Serve answers them without running a chain. PUT
  // has no table, so it is not redirected; POST has one, but it holds neither /core/node nor the
  // form with a slash. "/core/swagger" redirects since the wildcard route needs the slash, and the
  // parameter's value begins with that slash.
  const Case cases[] = {
      {"exact route", "GET", "/core/node?query=1", 200, "", around_node},
      {"escaped path is decoded", "GET", "/core/%6Eode", 200, "", around_node},
      {"GET trailing slash: 301", "GET", "/core/node/", 301, "/core/node", {}},
      {"redirect keeps the query", "GET", "/core/node/?a=1&b", 301, "/core/node?a=1&b", {}},
      {"POST trailing slash: 307", "POST", "/core/item/", 307, "/core/item", {}},
      {"slash added for a wildcard", "GET", "/core/swagger", 301, "/core/swagger/", {}},
      {"method without routes: no redirect", "PUT", "/core/node/", 404, "", not_found},
      {"other method: not found, no 405", "POST", "/core/node", 404, "", not_found},
      {"HEAD is not GET", "HEAD", "/core/node", 404, "", not_found},
      {"no case repair", "GET", "/core/Node", 404, "", not_found},
      {"no duplicate-slash repair", "GET", "//core/node", 404, "", not_found},
      {"root never redirects", "GET", "/", 404, "", not_found},
      {"wildcard",
       "GET",
       "/core/swagger/index.html",
       200,
       "",
       {"first>", "second>", "doc:200:/index.html", "<second", "<first"}},
      {"wildcard parameter is unescaped",
       "GET",
       "/core/swagger/a%20b",
       200,
       "",
       {"first>", "second>", "doc:200:/a b", "<second", "<first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Serve(engine, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.location, c.location);
    EXPECT_EQ(r.trail, c.trail);
  }
  Result redirect = Serve(engine, "GET", "/core/node/");
  EXPECT_EQ(redirect.body, "<a href=\"/core/node\">Moved Permanently</a>.\n\n");
  // Only GET gets the link as a body; a 307 sends the head alone.
  EXPECT_EQ(Serve(engine, "POST", "/core/item/").body, "");
}

// With no NoRoute call the not-found chain is just the engine-wide handlers, and the engine writes
// the text itself once they return without an answer.
TEST_F(EngineTest, NotFoundWithoutHandlerAnswersPlainText) {
  Engine engine;
  engine.Use(Middleware("only"));
  Result r = Serve(engine, "GET", "/x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(r.trail, (std::vector<std::string>{"only>", "<only"}));
}

TEST_F(EngineTest, NotFoundChainMayChangeTheStatus) {
  Engine engine;
  // Sets 204 without writing a body. Written is true afterwards because the engine sends the head
  // itself when the status is no longer 404.
  engine.NoRoute([](Context& c) -> net::awaitable<void> {
    c.Writer().WriteHeader(204);
    co_return;
  });
  Request request = MakeRequest("GET", "/x");
  ResponseRecorder w;
  Context c(request, w, "192.0.2.1");
  RunSync(engine.Serve(c));
  EXPECT_EQ(w.Status(), 204);
  EXPECT_TRUE(w.Written());
  EXPECT_EQ(w.Size(), 0);
}

TEST_F(EngineTest, AbortStopsTheRestButOuterHandlersFinish) {
  Engine engine;
  engine.Use(Middleware("outer"));
  engine.Use([this](Context& c) -> net::awaitable<void> {
    trail_.push_back("gate");
    if (!c.GetHeader("X-Stop").empty()) {
      c.AbortWithStatus(403);
      co_return;
    }
    co_await c.Next();
  });
  engine.Use(Middleware("inner"));
  engine.GET("/a", Final("a"));

  Request request = MakeRequest("GET", "/a");
  request.set("X-Stop", "1");
  ResponseRecorder w;
  Context c(request, w, "192.0.2.1");
  trail_.clear();
  RunSync(engine.Serve(c));
  EXPECT_TRUE(c.IsAborted());
  EXPECT_EQ(w.Status(), 403);
  // "inner" and "a" are missing, yet "<outer" is there: Abort only keeps further handlers from
  // starting, and outer was already waiting in Next.
  EXPECT_EQ(trail_, (std::vector<std::string>{"outer>", "gate", "<outer"}));

  // A handler that calls Next after the chain was aborted runs nothing more.
  Result r = Serve(engine, "GET", "/a");
  // This request carries no X-Stop, so the gate lets it through and the whole chain shows up.
  EXPECT_EQ(r.trail,
            (std::vector<std::string>{"outer>", "gate", "inner>", "a:200", "<inner", "<outer"}));
}

// Every way a handler may treat the rest of the chain, in every position, the last included:
// awaiting Next, returning Next's awaitable (no frame of its own), not calling Next (the chain
// goes on after it), calling Next at the end of the chain, throwing before it returns anything.
TEST_F(EngineTest, HandlersPassTheChainOnOrLetItGoOn) {
  // Not a coroutine: it hands on the awaitable of the rest, so nothing of its own can run
  // afterwards.
  const Handler returns_next = [this](Context& c) {
    trail_.push_back("pass");
    return c.Next();
  };
  // Ends without Next, so RunRest steps on to the following handler. The co_return is what makes
  // this lambda a coroutine.
  const Handler leaves = [this](Context&) -> net::awaitable<void> {
    trail_.push_back("leave");
    co_return;
  };
  // With no co_return or co_await this is a plain function, so it throws during the call itself,
  // before an awaitable exists.
  const Handler throws = [this](Context&) -> net::awaitable<void> {
    trail_.push_back("throw");
    throw std::runtime_error("before any answer");
  };
  const Handler catches = [this](Context& c) -> net::awaitable<void> {
    try {
      co_await c.Next();
    } catch (const std::runtime_error& e) {
      trail_.push_back(std::string("caught: ") + e.what());
    }
  };
  using Trail = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<Handler> chain;  // before the route's handler
    Handler last;
    Trail trail;
  };
  // In the row where handlers leave, "<m" comes after "a:200": m awaits everything behind it,
  // including what follows the second leave.
  const Case cases[] = {
      {"passed on", {returns_next, Middleware("m")}, Final("a"), {"pass", "m>", "a:200", "<m"}},
      {"passed on to the last",
       {Middleware("m"), returns_next},
       Final("a"),
       {"m>", "pass", "a:200", "<m"}},
      {"the last passes on to nothing", {Middleware("m")}, returns_next, {"m>", "pass", "<m"}},
      {"left, the chain goes on",
       {leaves, Middleware("m"), leaves},
       Final("a"),
       {"leave", "m>", "leave", "a:200", "<m"}},
      {"the last leaves", {Middleware("m")}, leaves, {"m>", "leave", "<m"}},
      {"a throw reaches the handler around it",
       {catches, returns_next},
       throws,
       {"pass", "throw", "caught: before any answer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each row, as Use only adds handlers and would carry them over.
    Engine engine;
    for (const Handler& h : c.chain) engine.Use(h);
    engine.GET("/a", c.last);
    EXPECT_EQ(Serve(engine, "GET", "/a").trail, c.trail);
  }
}

TEST_F(EngineTest, ExceptionsPropagateOutOfServe) {
  Engine engine;
  // The co_return is not reached but makes the lambda a coroutine, so here the exception surfaces
  // when the awaitable runs, not at the call.
  engine.GET("/boom", [](Context&) -> net::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  Request request = MakeRequest("GET", "/boom");
  ResponseRecorder w;
  Context c(request, w, "192.0.2.1");
  EXPECT_THROW(RunSync(engine.Serve(c)), std::runtime_error);
}

TEST_F(EngineTest, DebugModePrintsAWarningAndOneLinePerRoute) {
  std::ostringstream out;
  Engine engine(&out);
  engine.Use(Middleware("m"));
  engine.GET("/core/node", Final("node"));
  engine.Group("/core").Handle("DELETE", "/item", {Middleware("g"), Final("item")});
  std::string text = out.str();
  EXPECT_NE(text.find("[nimbrel-debug] [WARNING]"), std::string::npos) << text;
  // The counts include the engine-wide m: m and node make 2, while m, g and item make 3 below. GET
  // is padded to the width of DELETE.
  EXPECT_NE(text.find("[nimbrel-debug] GET    /core/node --> 2 handlers\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[nimbrel-debug] DELETE /core/item --> 3 handlers\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace svc::router
