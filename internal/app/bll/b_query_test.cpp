/*
 * Pins down what a query text looks like after the rewrite, byte for byte, and which texts are
 * refused. The tables cover both ways through RewriteQuery: texts returned untouched, and texts
 * decoded, renamed and encoded afresh. The later tables guard the quick look at the bytes, which
 * must reach the same answer as the decoder, errors included.
 */
#include "internal/app/bll/b_query.h"

#include <gtest/gtest.h>

#include <string>

#include "service/document/extjson.h"

namespace app::bll {
namespace {

TEST(RewriteQueryTest, RenamesASortOnNameAndOtherwiseKeepsTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::string forwarded;
  };
  // Where text and forwarded are equal, even spaces, wrappers and number forms such as 1.0 must
  // survive. Where a sort on name is renamed, the whole query is encoded again, so changes outside
  // the sort are expected too: 10.0 becomes 10, the $oid wrapper becomes plain text, and the stray
  // byte ff becomes the three bytes ef bf bd.
  const Case cases[] = {
      {"no query", "", ""},
      {"sort on name only", R"({"sort":{"name":1}})", R"({"sort":{"_name":1}})"},
      {"name and age", R"({"sort":{"name":-1,"age":1}})", R"({"sort":{"_name":-1,"age":1}})"},
      {"Age then name", R"({"sort":{"Age":1,"name":1}})", R"({"sort":{"Age":1,"_name":1}})"},
      {"the sort's priority stays the caller's", R"({"sort":{"age":1,"name":-1}})",
       R"({"sort":{"age":1,"_name":-1}})"},
      {"name replaces an earlier _name in its own place",
       R"({"sort":{"_name":1,"age":1,"name":-1}})", R"({"sort":{"age":1,"_name":-1}})"},
      {"name replaces a later _name", R"({"sort":{"name":-1,"_name":1}})",
       R"({"sort":{"_name":-1}})"},
      {"re-encoding keeps the order, drops spaces and wrappers",
       R"( { "sort" : { "name" : 1 } , "limit" : 10.0, "filter" : { "_id" : { "$oid" : "5c6121b9982d2073b1a828a1" } } } )",
       R"({"sort":{"_name":1},"limit":10,"filter":{"_id":"5c6121b9982d2073b1a828a1"}})"},
      {"embedded documents keep their member order (equality depends on it)",
       R"({"filter":{"loc":{"z":1,"a":2}},"sort":{"name":1}})",
       R"({"filter":{"loc":{"z":1,"a":2}},"sort":{"_name":1}})"},
      {"a $regex filter passes unchanged",
       R"({"filter":{"name":{"$regex":"^pump","$options":"i"}},"sort":{"name":1}})",
       R"({"filter":{"name":{"$regex":"^pump","$options":"i"}},"sort":{"_name":1}})"},
      {"invalid UTF-8 is forwarded byte for byte without a rewrite",
       "{\"filter\":{\"name\":\"p\xff\"}}", "{\"filter\":{\"name\":\"p\xff\"}}"},
      {"invalid UTF-8 becomes U+FFFD when re-encoded",
       "{\"filter\":{\"name\":\"p\xff\"},\"sort\":{\"name\":1}}",
       "{\"filter\":{\"name\":\"p\xef\xbf\xbd\"},\"sort\":{\"_name\":1}}"},
      {"text is escaped for HTML on re-encoding", R"({"filter":{"name":"a<b"},"sort":{"name":1}})",
       R"({"filter":{"name":"a\u003cb"},"sort":{"_name":1}})"},
      {"sort without name keeps the text", R"({ "sort": {"age": 1}, "limit": 1.0 })",
       R"({ "sort": {"age": 1}, "limit": 1.0 })"},
      {"sort as an array keeps the text", R"({"sort":[["name",1]]})", R"({"sort":[["name",1]]})"},
      {"sort as text keeps the text", R"({"sort":"name"})", R"({"sort":"name"})"},
      {"no sort keeps the wrapper", R"({"filter":{"_id":{"$oid":"5c6121b9982d2073b1a828a1"}}})",
       R"({"filter":{"_id":{"$oid":"5c6121b9982d2073b1a828a1"}}})"},
      {"name below the top level is not a sort", R"({"filter":{"sort":{"name":1}}})",
       R"({"filter":{"sort":{"name":1}}})"},
      {"null is an empty query, forwarded as it came", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc::errors::Result<std::string> got = RewriteQuery(c.text);
    // A failure here leaves the whole test, so later cases do not run; the trace names the case
    // that failed.
    ASSERT_TRUE(got.ok()) << got.error()->Error();
    EXPECT_EQ(got.value(), c.forwarded);
  }
}

TEST(RewriteQueryTest, ReturnsTheDecoderAndEncoderErrors) {
  struct Case {
    const char* name;
    std::string text;
    // Only a part of the message is compared, so the wording around it may change.
    const char* message_part;
  };
  // All but the last fail in the decoder. The NaN case decodes and has its sort renamed, and fails
  // only when the query is encoded again, which shows that the encoder's error reaches the caller.
  const Case cases[] = {
      {"malformed", R"({"sort":)", "syntax error"},
      {"array", R"([{"sort":{"name":1}}])", "not an array"},
      {"text", R"("x")", "not a string"},
      {"number", "12", "not a number"},
      {"boolean", "false", "not a boolean"},
      {"trailing garbage", R"({"sort":{"name":1}} x)", "syntax error"},
      {"NaN cannot be re-encoded", R"({"sort":{"name":{"$numberDouble":"NaN"}}})",
       "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc::errors::Result<std::string> got = RewriteQuery(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error()->Error().find(c.message_part), std::string::npos) << got.error()->Error();
  }
  // Without a sort on name the text is only looked at: NaN passes untouched.
  EXPECT_TRUE(RewriteQuery(R"({"limit":{"$numberDouble":"NaN"}})").ok());
}

// Most texts are only looked at, never decoded; these are the ones where a look alone would get
// the answer wrong, and which must come out as the decoder has them.
TEST(RewriteQueryTest, DecidesAsTheDecoderWhereALookAtTheBytesWouldNot) {
  struct Case {
    const char* name;
    std::string text;
    std::string forwarded;
  };
  const Case cases[] = {
      {"an escaped name is a name", R"({"sort":{"na\u006de":1}})", R"({"sort":{"_name":1}})"},
      {"an escaped sort is a sort", R"({"so\u0072t":{"name":1}})", R"({"sort":{"_name":1}})"},
      {"a repeated sort keeps its last value", R"({"sort":{"name":1},"sort":{"age":1}})",
       R"({"sort":{"name":1},"sort":{"age":1}})"},
      {"a repeated sort keeps its first place", R"({"sort":{"age":1},"limit":1,"sort":{"name":1}})",
       R"({"sort":{"_name":1},"limit":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc::errors::Result<std::string> got = RewriteQuery(c.text);
    ASSERT_TRUE(got.ok()) << got.error()->Error();
    EXPECT_EQ(got.value(), c.forwarded);
  }
}

// Without a sort on name too, a text the decoder refuses is refused with the decoder's error.
TEST(RewriteQueryTest, RefusesWhatTheDecoderRefusesWithItsError) {
  struct Case {
    const char* name;
    std::string text;
  };
  // None of these asks for a sort on name, so a look that merely found no such key would wrongly
  // let them through. The numbers sit just outside or far outside their range: 9223372036854775808
  // is one more than the largest int64, and 1e400 exceeds any double. The tab case is an ordinary
  // literal, so the text holds a real tab. The last two both nest 202 levels, one as arrays alone,
  // the other as 201 arrays inside an object.
  const Case cases[] = {
      {"a malformed wrapper", R"({"filter":{"_id":{"$oid":"zz"}}})"},
      {"a wrapper at the top", R"({"$oid":"5c6121b9982d2073b1a828a1"})"},
      {"a whole number past int64", R"({"limit":9223372036854775808})"},
      {"a whole number past 64 bits", R"({"limit":-99999999999999999999})"},
      {"a double past the range", R"({"limit":1e400})"},
      {"a NUL byte in a key", R"({"filter":{"a\u0000":1}})"},
      {"a lone surrogate", R"({"filter":{"name":"\udc00"}})"},
      {"a bad escape", R"({"filter":{"name":"\x41"}})"},
      {"a control character in a text", "{\"filter\":{\"name\":\"a\tb\"}}"},
      {"a trailing comma", R"({"limit":1,})"},
      {"a leading zero", R"({"limit":01})"},
      {"a broken byte order mark", "\xef\xbb{}"},
      {"an array at the top", std::string(202, '[') + std::string(202, ']')},
      {"nesting too deep inside an object",
       "{\"filter\":" + std::string(201, '[') + std::string(201, ']') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected error comes from the decoder itself rather than from the table, so a change of
    // its wording does not break this test.
    svc::errors::Result<svc::document::DocumentRef> decoded =
        svc::document::DecodeExtendedJSON(c.text);
    // Guards the table: a text the decoder accepts would have no error to compare with.
    ASSERT_FALSE(decoded.ok());
    svc::errors::Result<std::string> got = RewriteQuery(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error()->Error(), decoded.error()->Error());
  }
}

}  // namespace
}  // namespace app::bll
