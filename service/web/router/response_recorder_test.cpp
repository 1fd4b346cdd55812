/*
 * Checks the recorder's commit rules by running its coroutines to completion with RunSync. Each
 * case builds a new recorder, because a commit cannot be undone. Together they cover the status
 * and headers around the commit, the declared length limit, and statuses that carry no body.
 */
#include "service/web/router/response_recorder.h"

#include <gtest/gtest.h>

#include "service/web/router/test_util.h"

namespace svc::router {
namespace {

using testing::RunSync;

TEST(ResponseRecorder, FirstCommittedStatusStandsAndSizeStartsAtMinusOne) {
  ResponseRecorder w;
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Size(), -1);
  EXPECT_FALSE(w.Written());
  w.WriteHeader(404);
  w.WriteHeader(201);  // not committed yet: the later status wins
  w.Header().set("X-A", "1");
  EXPECT_TRUE(RunSync(w.Write("abc")));
  EXPECT_TRUE(w.Written());
  w.WriteHeader(500);          // ignored after commit
  w.Header().set("X-B", "2");  // no effect after commit
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.Size(), 3);
  EXPECT_EQ(w.SentHeader()["X-A"], "1");
  EXPECT_EQ(w.SentHeader().count("X-B"), 0u);
}

TEST(ResponseRecorder, DeclaredLengthRefusesExtraBytes) {
  ResponseRecorder w;
  w.Header().set(http::field::content_length, "5");
  EXPECT_TRUE(RunSync(w.Write("abc")));
  // 3 + 3 exceeds 5, so no byte is taken and the next two still fit.
  EXPECT_FALSE(RunSync(w.Write("def")));
  EXPECT_TRUE(RunSync(w.Write("de")));
  EXPECT_EQ(w.Body(), "abcde");
  EXPECT_EQ(w.Size(), 5);
}

TEST(ResponseRecorder, NoBodyForStatusWithoutOne) {
  for (int status : {101, 204, 304}) {
    SCOPED_TRACE(status);
    ResponseRecorder w;
    w.WriteHeader(status);
    RunSync(w.WriteHeaderNow());
    // The commit moved the size from -1 to 0, though no body follows.
    EXPECT_EQ(w.Size(), 0);
    EXPECT_FALSE(RunSync(w.Write("x")));
    EXPECT_EQ(w.Body(), "");
  }
}

}  // namespace
}  // namespace svc::router
