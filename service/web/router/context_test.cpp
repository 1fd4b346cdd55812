/*
 * Exercises a Context on its own, without an engine: requests are built in memory and a
 * ResponseRecorder serves as the writer. Reset is not called, so no chain is set and FullPath is
 * empty.
 */
#include "service/web/router/context.h"

#include <gtest/gtest.h>

#include "service/web/router/response_recorder.h"
#include "service/web/router/test_util.h"

namespace svc::router {
namespace {

using testing::MakeRequest;

TEST(Context, RequestAccessors) {
  Request request = MakeRequest("GET", "/core/n%6Fde?query=%7B%7D&x=a+b");
  // Stored in lower case and read back below in mixed case, which shows that header lookup ignores
  // case.
  request.set("x-forwarded-for", "10.0.0.7, 10.0.0.8");
  ResponseRecorder w;
  Context c(request, w, "192.0.2.1");
  EXPECT_EQ(c.Method(), "GET");
  EXPECT_EQ(c.Path(), "/core/node");
  EXPECT_EQ(c.RawURL(), "/core/n%6Fde?query=%7B%7D&x=a+b");
  EXPECT_EQ(c.RawQuery(), "query=%7B%7D&x=a+b");
  EXPECT_EQ(c.Query("query"), "{}");
  // In the query "+" decodes to a space, and %7B%7D above to "{}".
  EXPECT_EQ(c.Query("x"), "a b");
  EXPECT_EQ(c.Query("missing"), "");
  EXPECT_EQ(c.GetHeader("X-Forwarded-For"), "10.0.0.7, 10.0.0.8");
  EXPECT_EQ(c.GetHeader("X-Absent"), "");
  EXPECT_EQ(c.ClientIP(), "10.0.0.7");
  EXPECT_EQ(c.PeerIP(), "192.0.2.1");
  EXPECT_EQ(c.FullPath(), "");
}

// "zz" is not a hex number, so the path is kept raw, but the query is still split off and decoded
// on its own.
TEST(Context, MalformedTargetKeepsTheRawPath) {
  Request request = MakeRequest("GET", "/a%zz?q=1");
  ResponseRecorder w;
  Context c(request, w, "192.0.2.1");
  EXPECT_EQ(c.Path(), "/a%zz");
  EXPECT_EQ(c.Query("q"), "1");
}

TEST(Context, SetHeaderReplacesAndEmptyRemoves) {
  Request request = MakeRequest("GET", "/");
  ResponseRecorder w;
  Context c(request, w, "192.0.2.1");
  w.Header().insert("X-Trace-Id", "old");
  // insert adds a second field of the same name, so the later count of 1 shows that SetHeader
  // replaced both.
  w.Header().insert("X-Trace-Id", "older");
  c.SetHeader("X-Trace-Id", "new");
  EXPECT_EQ(w.Header().count("X-Trace-Id"), 1u);
  EXPECT_EQ(w.Header()["X-Trace-Id"], "new");
  c.SetHeader("X-Trace-Id", "");
  EXPECT_EQ(w.Header().count("X-Trace-Id"), 0u);
}

TEST(Context, KeyStoreAndWriterSwap) {
  Request request = MakeRequest("GET", "/");
  ResponseRecorder base;
  ResponseRecorder other;
  Context c(request, base, "192.0.2.1");
  EXPECT_EQ(c.Get("service/res-body"), nullptr);
  c.Set("service/res-body", std::string("{}"));
  c.Set("service/res-body", std::string("[]"));
  ASSERT_NE(c.Get("service/res-body"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Get("service/res-body")), "[]");
  c.SetWriter(other);
  EXPECT_EQ(&c.Writer(), &other);
}

}  // namespace
}  // namespace svc::router
