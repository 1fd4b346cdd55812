/*
 * Checks which settings CORSMiddleware refuses when it is built, and what it answers per origin
 * and method once built. Settings supplies deliberately untidy lists, and RunCORS puts the built
 * handler in front of a small route that answers 200 with "route", then copies what was sent into
 * an Outcome. The tables compare that Outcome as a whole, so a test sees both what the middleware
 * added and whether it let the request through.
 */
#include "service/web/middleware/cors_middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/request_chain.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;

// The untidy lists pin down the clean-up seen in the preflight rows: " get", "POST ", "Get",
// "delete" must come out as "GET,POST,DELETE", so entries are trimmed, upper-cased and kept once,
// at their first place. The header names likewise become "Content-Type,X-Request-Id".
config::CORS Settings(std::vector<std::string> origins) {
  config::CORS cors;
  cors.Enable = true;
  cors.AllowOrigins = std::move(origins);
  cors.AllowMethods = std::vector<std::string>{" get", "POST ", "Get", "delete"};
  cors.AllowHeaders = std::vector<std::string>{"content-type", "X-REQUEST-ID ", "Content-Type"};
  cors.AllowCredentials = true;
  cors.MaxAge = 600;
  return cors;
}

TEST(CORSMiddlewareTest, RefusesUnusableSettings) {
  struct Case {
    const char* name;
    config::TextList origins;
    bool refused;
  } cases[] = {
      {"absent origins", std::nullopt, true},
      {"empty origins", std::vector<std::string>{}, true},
      {"no scheme", std::vector<std::string>{"example.com"}, true},
      {"other scheme", std::vector<std::string>{"ftp://example.com"}, true},
      {"one bad among good", std::vector<std::string>{"https://a.com", "b.com"}, true},
      {"http", std::vector<std::string>{"http://a.com"}, false},
      {"https", std::vector<std::string>{"https://a.com"}, false},
      {"every origin", std::vector<std::string>{"*"}, false},
      {"a pattern is not checked", std::vector<std::string>{"*.example.com"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::CORS cors = Settings({});
    // Settings takes a plain vector and cannot express an absent list, so the case's value, which
    // may be nullopt, is assigned afterwards.
    cors.AllowOrigins = c.origins;
    errors::Result<router::Handler> result = CORSMiddleware(cors);
    EXPECT_EQ(!result.ok(), c.refused);
    // A refused result holds no handler, so it is dereferenced only on success; the handler must
    // then be callable, not an empty function.
    if (result) {
      EXPECT_TRUE(static_cast<bool>(*result));
    }
  }
}

struct Outcome {
  int status = 0;
  // Tells an answer made by the middleware itself from one made by the route behind it.
  bool reached_route = false;
  std::string body;
  // Each name keeps a list of values, so a header sent twice shows up as two entries instead of
  // hiding behind one. Keys compare by exact case, so expected names must be spelled as they are
  // sent.
  std::map<std::string, std::vector<std::string>> headers;
};

Outcome RunCORS(const config::CORS& cors, const char* method, const char* origin,
                const char* host = "service.local") {
  errors::Result<router::Handler> built = CORSMiddleware(cors);
  // This check does not stop the run, and value() is called next, so callers must pass settings
  // that the middleware accepts.
  EXPECT_TRUE(built.ok());
  testing::Exchange exchange(method, "/core/node");
  exchange.Header("Host", host);
  // A null origin leaves the header out altogether, which is a different request from one with an
  // empty Origin.
  if (origin != nullptr) exchange.Header("Origin", origin);
  Outcome outcome;
  // The route is a coroutine that writes to outcome by reference, so outcome is declared before
  // the chain and read only after Run.
  exchange.chain = {built.value(), [&outcome](router::Context& c) -> net::awaitable<void> {
                      outcome.reached_route = true;
                      c.Writer().WriteHeader(200);
                      co_await c.Writer().Write("route");
                    }};
  exchange.Run();
  outcome.status = exchange.writer.Status();
  outcome.body = exchange.writer.Body();
  for (const auto& field : exchange.writer.SentHeader()) {
    outcome.headers[std::string(router::ToStd(field.name_string()))].emplace_back(
        router::ToStd(field.value()));
  }
  return outcome;
}

using Headers = std::map<std::string, std::vector<std::string>>;

TEST(CORSMiddlewareTest, RequestsAreHandledByOrigin) {
  const config::CORS specific = Settings({"https://App.Example.com ", "http://other.com"});
  // With "*" in the list the specific entry beside it no longer matters: the answer carries "*"
  // and no Vary, even for an origin that is not listed.
  const config::CORS every = Settings({"*", "https://app.example.com"});
  struct Case {
    const char* name;
    const config::CORS* cors;
    const char* method;
    const char* origin;
    int status;
    bool reached_route;
    Headers headers;
  } cases[] = {
      {"no origin passes unchanged", &specific, "GET", nullptr, 200, true, {}},
      {"same origin passes unchanged", &specific, "GET", "http://service.local", 200, true, {}},
      {"same origin over https", &specific, "GET", "https://service.local", 200, true, {}},
      {"allowed origin (configured trimmed and lower-cased)",
       &specific,
       "GET",
       "https://app.example.com",
       200,
       true,
       {{"Access-Control-Allow-Credentials", {"true"}},
        {"Access-Control-Allow-Origin", {"https://app.example.com"}},
        {"Vary", {"Origin"}}}},
      {"disallowed origin", &specific, "GET", "https://evil.com", 403, false, {}},
      {"disallowed preflight", &specific, "OPTIONS", "https://evil.com", 403, false, {}},
      {"preflight",
       &specific,
       "OPTIONS",
       "http://other.com",
       204,
       false,
       {{"Access-Control-Allow-Credentials", {"true"}},
        {"Access-Control-Allow-Headers", {"Content-Type,X-Request-Id"}},
        {"Access-Control-Allow-Methods", {"GET,POST,DELETE"}},
        {"Access-Control-Allow-Origin", {"http://other.com"}},
        {"Access-Control-Max-Age", {"600"}},
        {"Vary", {"Origin, Access-Control-Request-Method, Access-Control-Request-Headers"}}}},
      {"every origin",
       &every,
       "GET",
       "https://anyone.org",
       200,
       true,
       {{"Access-Control-Allow-Credentials", {"true"}}, {"Access-Control-Allow-Origin", {"*"}}}},
      {"every origin, preflight",
       &every,
       "OPTIONS",
       "https://anyone.org",
       204,
       false,
       {{"Access-Control-Allow-Credentials", {"true"}},
        {"Access-Control-Allow-Headers", {"Content-Type,X-Request-Id"}},
        {"Access-Control-Allow-Methods", {"GET,POST,DELETE"}},
        {"Access-Control-Allow-Origin", {"*"}},
        {"Access-Control-Max-Age", {"600"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = RunCORS(*c.cors, c.method, c.origin);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.reached_route, c.reached_route);
    EXPECT_EQ(outcome.body, c.reached_route ? "route" : "");
    // The whole map is compared, so an unexpected extra header fails too. Rows with an empty map
    // thus demand that no CORS header is sent, both for requests passed on unchanged and for
    // refused ones.
    EXPECT_EQ(outcome.headers, c.headers);
  }
}

TEST(CORSMiddlewareTest, OptionalPreflightHeadersAreLeftOutWhenUnset) {
  // Starts from a default CORS instead of Settings, so methods, headers, credentials and max age
  // stay unset; the preflight is still answered with 204, but only the origin and Vary remain.
  config::CORS cors;
  cors.AllowOrigins = std::vector<std::string>{"https://a.com"};
  Outcome outcome = RunCORS(cors, "OPTIONS", "https://a.com");
  EXPECT_EQ(outcome.status, 204);
  EXPECT_EQ(outcome.headers, (Headers{{"Access-Control-Allow-Origin", {"https://a.com"}},
                                      {"Vary",
                                       {"Origin, Access-Control-Request-Method, "
                                        "Access-Control-Request-Headers"}}}));
}

}  // namespace
}  // namespace svc::middleware
