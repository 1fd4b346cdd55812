/*
 * Pins down how a raw request target is taken apart and put back: split into path and query, path
 * decoding, lookup of one query value, and escaping. The first three tests walk tables of
 * literals, with SCOPED_TRACE naming the row that failed, and the last is a round trip. The tests
 * share no state, so they can run in any order.
 */
#include "service/web/router/target.h"

#include <gtest/gtest.h>

namespace svc::router {
namespace {

TEST(SplitTarget, Forms) {
  struct Case {
    const char* name;
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  };
  // Only the first "?" splits, so "/a?b?c" gives "/a" and "b?c". In absolute form the host ends at
  // "/" or "?", and a missing path becomes "/".
  const Case cases[] = {
      {"origin", "/core/node?query=1&x=2", true, "/core/node", "query=1&x=2"},
      {"no query", "/core/node", true, "/core/node", ""},
      {"empty query", "/a?", true, "/a", ""},
      {"second question mark stays in query", "/a?b?c", true, "/a", "b?c"},
      {"absolute", "http://example.com:8080/a/b?q=1", true, "/a/b", "q=1"},
      {"absolute without path", "https://example.com", true, "/", ""},
      {"absolute with query only", "http://example.com?q", true, "/", "q"},
      {"asterisk", "*", true, "*", ""},
      {"empty", "", false, "", ""},
      {"relative", "core/node", false, "", ""},
      {"bad scheme", "ht tp://x/a", false, "", ""},
      {"no scheme", "://x/a", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetParts parts;
    // ASSERT leaves the test body, so a wrong verdict here also skips the remaining rows.
    ASSERT_EQ(SplitTarget(c.target, &parts), c.ok);
    // The empty path and query in rejected rows are fillers and are never compared.
    if (!c.ok) continue;
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
}

TEST(PathFromTarget, DecodesEscapesButNotPlus) {
  struct Case {
    const char* name;
    const char* target;
    bool ok;
    const char* path;
  };
  // The query is cut off before decoding, which is why "%zz" after the "?" does no harm while
  // "/a%zzb" fails.
  const Case cases[] = {
      {"plain", "/core/node", true, "/core/node"},
      {"escaped space and slash", "/a%20b%2Fc?x=%zz", true, "/a b/c"},
      {"lower-case hex", "/%e4%bd%a0", true, "/\xe4\xbd\xa0"},
      {"plus stays", "/a+b", true, "/a+b"},
      {"broken escape", "/a%zzb", false, ""},
      {"truncated escape", "/a%2", false, ""},
      {"lone percent at end", "/a%", false, ""},
      {"not a target", "a", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    ASSERT_EQ(PathFromTarget(c.target, &path), c.ok);
    if (c.ok) {
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(QueryValue, FormRules) {
  struct Case {
    const char* name;
    const char* query;
    const char* key;
    // Tells an absent key (nullopt) from a present but empty one: "query" and "query=" both give
    // "".
    std::optional<std::string> want;
  };
  // Pairs are judged one by one: in "query=%zz&query=ok" the broken first pair is dropped and the
  // search goes on to "ok".
  const Case cases[] = {
      {"simple", "query=abc", "query", "abc"},
      {"plus and escapes", "query=%7B%22a%22%3A+1%7D", "query", "{\"a\": 1}"},
      {"first of several", "query=1&query=2", "query", "1"},
      {"absent", "other=1", "query", std::nullopt},
      {"empty value", "query=", "query", ""},
      {"no equals sign", "query", "query", ""},
      {"empty pairs skipped", "&&query=x&", "query", "x"},
      {"escaped key", "qu%65ry=x", "query", "x"},
      {"broken escape is skipped", "query=%zz&query=ok", "query", "ok"},
      {"broken escape only", "query=%4", "query", std::nullopt},
      {"semicolon pair is skipped", "query=a;b", "query", std::nullopt},
      {"semicolon elsewhere", "x=1;2&query=v", "query", "v"},
      {"value with equals", "query=a=b", "query", "a=b"},
      {"empty query string", "", "query", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueryValue(c.query, c.key), c.want);
  }
}

TEST(EscapePath, RoundTripsThroughPathUnescape) {
  // The bare "%" matters: left unescaped, "%/$" would be a broken escape and PathUnescape would
  // refuse it.
  const std::string path = "/a b/\xe4\xbd\xa0?#%/$&+,:;=@-_.~";
  std::string escaped = EscapePath(path);
  EXPECT_EQ(escaped, "/a%20b/%E4%BD%A0%3F%23%25/$&+,:;=@-_.~");
  std::string back;
  ASSERT_TRUE(PathUnescape(escaped, &back));
  EXPECT_EQ(back, path);
  // CR and LF never reach a header unescaped.
  EXPECT_EQ(EscapePath("/a\r\nb"), "/a%0D%0Ab");
}

}  // namespace
}  // namespace svc::router
