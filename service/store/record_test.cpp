/*
 * Checks the field readers and AppendText against small documents written as JSON. The two table
 * tests give the output a starting value before each read, which lets them tell an output that was
 * emptied from one that a failed read left alone. The Json helper parses the text and keeps the
 * document alive while the test reads it through a reference.
 */
#include "service/store/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/document/bson_convert.h"

namespace svc::store {
namespace {

// A stored document from relaxed Extended JSON (an empty one when the text is not).
struct Json {
  explicit Json(const std::string& text) : owned(Parse(text, ok)), doc(*owned) {}
  static bson_t* Parse(const std::string& text, bool& ok) {
    bson_error_t error{};
    bson_t* parsed = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                        static_cast<ssize_t>(text.size()), &error);
    ok = parsed != nullptr;
    EXPECT_TRUE(ok) << text << ": " << error.message;
    // The failed expectation above has already marked the test as failed; the empty document keeps
    // doc bound to something readable while the test goes on.
    return ok ? parsed : bson_new();
  }
  // Members are initialised in declaration order, so ok must stay first: its default is set before
  // Parse writes the real result into it. Likewise doc must follow owned, which it refers into.
  bool ok = false;
  const document::OwnedBson owned;
  const bson_t& doc;
};

TEST(ReadTextTest, FollowsTheClientsTextRules) {
  struct Case {
    const char* name;
    const char* document;
    const char* want;   // the text read, when no error
    const char* error;  // a part of the error text, or null
  } const cases[] = {
      {"string", R"({"name": "pump-7"})", "pump-7", nullptr},
      {"empty string", R"({"name": ""})", "", nullptr},
      {"ObjectId as lower-case hex", R"({"name": {"$oid": "5F1A2B3C4D5E6F7A8B9C0D1E"}})",
       "5f1a2b3c4d5e6f7a8b9c0d1e", nullptr},
      {"missing", R"({"other": "x"})", "", nullptr},
      {"null", R"({"name": null})", "", nullptr},
      {"32-bit integer", R"({"name": 7})", nullptr, "32-bit integer"},
      {"64-bit integer", R"({"name": {"$numberLong": "7"}})", nullptr, "64-bit integer"},
      {"double", R"({"name": 7.5})", nullptr, "double"},
      {"boolean", R"({"name": true})", nullptr, "boolean"},
      {"document", R"({"name": {"a": "b"}})", nullptr, "embedded document"},
      {"array", R"({"name": ["a"]})", nullptr, "array"},
      {"date", R"({"name": {"$date": "2020-01-01T00:00:00Z"}})", nullptr, "UTC datetime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc(c.document);
    // A missing or null field must replace this with empty text, while a wrong type must leave it
    // as it is.
    std::string out = "previous";
    errors::Error err = ReadText(doc.doc, "name", out);
    if (c.error == nullptr) {
      ASSERT_EQ(err, nullptr) << err->Error();
      EXPECT_EQ(out, c.want);
    } else {
      ASSERT_NE(err, nullptr);
      // The search includes the quotation marks, so the message has to show the key in quoted
      // form.
      EXPECT_NE(err->Error().find("\"name\""), std::string::npos) << err->Error();
      EXPECT_NE(err->Error().find(c.error), std::string::npos) << err->Error();
      EXPECT_EQ(out, "previous");
    }
  }
}

TEST(ReadTextTest, MatchesTheStoredKeyExactly) {
  // Both near misses, one differing in case and one merely starting with the key, are stored
  // first, so a looser match would return "upper" or "longer".
  Json doc(R"({"Name": "upper", "names": "longer", "name": "exact"})");
  std::string out;
  ASSERT_EQ(ReadText(doc.doc, "name", out), nullptr);
  EXPECT_EQ(out, "exact");
}

TEST(ReadInt64Test, AcceptsWholeNumbersOnly) {
  struct Case {
    const char* name;
    const char* document;
    std::optional<std::int64_t> want;
    bool fails;
  } const cases[] = {
      {"int32", R"({"count": 3})", 3, false},
      {"int64 beyond 32 bits", R"({"count": {"$numberLong": "9000000000"}})", 9000000000, false},
      {"whole double", R"({"count": 4.0})", 4, false},
      {"missing", R"({})", std::nullopt, false},
      {"null", R"({"count": null})", std::nullopt, false},
      {"fraction", R"({"count": 4.5})", std::nullopt, true},
      {"double beyond int64", R"({"count": 1e19})", std::nullopt, true},
      {"text", R"({"count": "3"})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc(c.document);
    QueryCount count;
    // No row wants -1, so a read that wrongly left the output alone would show up in the missing
    // and null rows, and a failing read that changed it would too.
    count.Count = -1;
    errors::Error err = DecodeBson(doc.doc, count);
    if (c.fails) {
      ASSERT_NE(err, nullptr);
      EXPECT_NE(err->Error().find("\"count\""), std::string::npos) << err->Error();
      EXPECT_EQ(count.Count, -1);
    } else {
      ASSERT_EQ(err, nullptr) << err->Error();
      EXPECT_EQ(count.Count, c.want);
    }
  }
}

TEST(AppendTextTest, RefusesTextThatIsNotUtf8) {
  document::OwnedBson doc;
  EXPECT_EQ(AppendText(doc.get(), "_name", "pump-007"), nullptr);
  // The bytes 0xff and 0xfe never occur in UTF-8.
  EXPECT_NE(AppendText(doc.get(), "bad", std::string("\xff\xfe", 2)), nullptr);
  std::string out;
  ASSERT_EQ(ReadText(*doc, "_name", out), nullptr);
  EXPECT_EQ(out, "pump-007");
  // The refused append must leave no partial field behind: only "_name" is counted.
  EXPECT_EQ(bson_count_keys(doc.get()), 1u);
}

}  // namespace
}  // namespace svc::store
