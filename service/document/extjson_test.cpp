/*
 * Checks both directions of the JSON conversion: DecodeExtendedJSON, which turns text into typed
 * documents, and EncodeQueryJSON, which writes values as plain JSON without type wrappers. Most
 * tests are tables: a local Case struct pairs an input with the expected value, text or part of an
 * error message, and one loop runs the rows under SCOPED_TRACE so that a failure names its row. A
 * corpus test adds breadth by decoding the same document from BSON and from JSON and comparing the
 * results. Since dates are encoded in local time, the encoding tests hold a LocalZone while they
 * encode.
 */
#include "service/document/extjson.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "service/document/bson_convert.h"

namespace svc::document {
namespace {

// Dereferences the optional from FromHex without a check, so hex has to be a valid ObjectId text.
// Letter case makes no difference: the $oid row below feeds upper-case digits and expects the
// value built here from lower-case ones.
ObjectId Oid(const char* hex) { return *ObjectId::FromHex(hex); }

// Builds a chain of objects around the number 1: Nested(2) gives {"a":{"a":1}}. The depth rows use
// it to sit exactly on either side of the limit.
std::string Nested(int objects) {
  std::string text;
  for (int i = 0; i < objects; ++i) text += "{\"a\":";
  text += "1";
  for (int i = 0; i < objects; ++i) text += "}";
  return text;
}

// A $ key has a special meaning only when it is the first member and a known wrapper name, so the
// rows with $gt, $regex and a late $oid expect ordinary documents.
TEST(DecodeExtendedJSONTest, DecodesValuesAndWrappers) {
  struct Case {
    const char* name;
    std::string text;
    // A null Value means that the row only asks for a successful decode; the row for nesting at
    // the limit uses this instead of building an equally deep document.
    Value expected;
  };
  // Bare integers become int32 when they fit and int64 otherwise: -2147483648 stays int32,
  // 2147483648 does not. A fraction or exponent makes a double, even for 1.0. Offsets are
  // subtracted from the written time: 16:00:01.123456+08:00 is 08:00:01.123 UTC, with the digits
  // past the milliseconds cut, and 23:00 at -0100 on the last day of 1969 is 0. Rows that contain
  // f() in quotes use the js delimiter, because a parenthesis followed by a quote would end a
  // plain raw string.
  const Case cases[] = {
      {"null is an empty document", "null", MakeDocument()},
      {"white space around null", " \n null\t", MakeDocument()},
      {"empty object", "{}", MakeDocument()},
      {"integers by size",
       R"({"a":1,"b":-2147483648,"c":2147483648,"d":9223372036854775807,"e":-9223372036854775808})",
       MakeDocument({{"a", 1},
                     {"b", INT32_MIN},
                     {"c", std::int64_t{2147483648}},
                     {"d", INT64_MAX},
                     {"e", INT64_MIN}})},
      {"numbers with a fraction or exponent are doubles", R"({"a":1.0,"b":1e2,"c":-0.5,"d":1E-7})",
       MakeDocument({{"a", 1.0}, {"b", 100.0}, {"c", -0.5}, {"d", 1e-7}})},
      {"texts, booleans, null, arrays",
       R"({"s":"x\u00e9","t":true,"f":false,"n":null,"l":[1,"a",[],{}]})",
       MakeDocument({{"s", "x\xc3\xa9"},
                     {"t", true},
                     {"f", false},
                     {"n", nullptr},
                     {"l", MakeArray({1, "a", MakeArray(), MakeDocument()})}})},
      {"query operators are ordinary keys", R"({"age":{"$gt":3,"$in":[1,2]}})",
       MakeDocument({{"age", MakeDocument({{"$gt", 3}, {"$in", MakeArray({1, 2})}})}})},
      {"legacy $regex with $options is an ordinary document",
       R"({"name":{"$regex":"^a","$options":"i"}})",
       MakeDocument({{"name", MakeDocument({{"$regex", "^a"}, {"$options", "i"}})}})},
      {"a wrapper key that is not first is an ordinary key", R"({"x":{"a":1,"$oid":"zz"}})",
       MakeDocument({{"x", MakeDocument({{"a", 1}, {"$oid", "zz"}})}})},
      {"a repeated key keeps its last value", R"({"a":1,"b":2,"a":3})",
       MakeDocument({{"a", 3}, {"b", 2}})},
      {"$oid", R"({"_id":{"$oid":"5C6121B9982D2073B1A828A1"}})",
       MakeDocument({{"_id", Oid("5c6121b9982d2073b1a828a1")}})},
      {"$date as RFC 3339 in UTC", R"({"d":{"$date":"2019-02-11T08:00:01.5Z"}})",
       MakeDocument({{"d", DateTime{1549872001500}}})},
      {"$date with an offset and a long fraction",
       R"({"d":{"$date":"2019-02-11T16:00:01.123456+08:00"}})",
       MakeDocument({{"d", DateTime{1549872001123}}})},
      {"$date with an offset without colon", R"({"d":{"$date":"1969-12-31T23:00:00-0100"}})",
       MakeDocument({{"d", DateTime{0}}})},
      {"$date as $numberLong", R"({"d":{"$date":{"$numberLong":"-1"}}})",
       MakeDocument({{"d", DateTime{-1}}})},
      {"$numberInt, $numberLong, $numberDouble",
       R"({"i":{"$numberInt":"-7"},"l":{"$numberLong":"7"},"d":{"$numberDouble":"-1.5"}})",
       MakeDocument({{"i", -7}, {"l", std::int64_t{7}}, {"d", -1.5}})},
      {"$numberDecimal", R"({"d":{"$numberDecimal":"1.5E+3"}})",
       MakeDocument({{"d", *Decimal128::FromString("1.5E+3")}})},
      {"$binary", R"({"b":{"$binary":{"base64":"AQID","subType":"80"}}})",
       MakeDocument({{"b", Binary{0x80, {1, 2, 3}}}})},
      {"$binary with padding", R"({"b":{"$binary":{"subType":"0","base64":"//8="}}})",
       MakeDocument({{"b", Binary{0, {0xff, 0xff}}}})},
      {"$uuid", R"({"u":{"$uuid":"73ffd264-44b3-4c69-90e8-e7d1dfc035d4"}})",
       MakeDocument({{"u", Binary{4,
                                  {0x73, 0xff, 0xd2, 0x64, 0x44, 0xb3, 0x4c, 0x69, 0x90, 0xe8, 0xe7,
                                   0xd1, 0xdf, 0xc0, 0x35, 0xd4}}}})},
      {"$timestamp", R"({"t":{"$timestamp":{"t":4294967295,"i":1}}})",
       MakeDocument({{"t", Timestamp{4294967295u, 1}}})},
      {"$regularExpression sorts its options",
       R"({"r":{"$regularExpression":{"pattern":"^a","options":"xi"}}})",
       MakeDocument({{"r", Regex{"^a", "ix"}}})},
      {"$dbPointer",
       R"({"p":{"$dbPointer":{"$ref":"c","$id":{"$oid":"5c6121b9982d2073b1a828a1"}}}})",
       MakeDocument({{"p", DBPointer{"c", Oid("5c6121b9982d2073b1a828a1")}}})},
      {"$symbol, $code", R"js({"s":{"$symbol":"x"},"c":{"$code":"f()"}})js",
       MakeDocument({{"s", Symbol{"x"}}, {"c", Code{"f()"}}})},
      {"$code with $scope", R"js({"c":{"$code":"f()","$scope":{"x":1}}})js",
       MakeDocument({{"c", CodeWithScope{"f()", MakeDocument({{"x", 1}})}}})},
      {"$minKey, $maxKey, $undefined",
       R"({"a":{"$minKey":1},"b":{"$maxKey":1},"c":{"$undefined":true}})",
       MakeDocument({{"a", MinKey{}}, {"b", MaxKey{}}, {"c", Undefined{}}})},
      {"wrappers inside arrays",
       R"({"in":[{"$oid":"5c6121b9982d2073b1a828a1"},{"$numberLong":"1"}]})",
       MakeDocument({{"in", MakeArray({Oid("5c6121b9982d2073b1a828a1"), std::int64_t{1}})}})},
      {"nesting at the limit", Nested(kMaxExtendedJSONDepth + 1), {}},
      {"invalid UTF-8 in text and keys: U+FFFD per byte", "{\"k\xff\":\"a\xc3\xff\xe2\x82\"}",
       MakeDocument({{"k\xef\xbf\xbd", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<DocumentRef> decoded = DecodeExtendedJSON(c.text);
    // Fatal because value() is read next. An ASSERT leaves the whole test, so the rows after a
    // failing one do not run.
    ASSERT_TRUE(decoded.ok()) << decoded.error()->Error();
    // JSON null must give an empty document, not a null pointer.
    ASSERT_NE(decoded.value(), nullptr);
    if (!c.expected.IsNull()) {
      // Both sides are Values so that the contents are compared and not the document pointers.
      EXPECT_EQ(Value(decoded.value()), c.expected);
    }
  }
}

// The keys are out of alphabetical order at both levels, so a decoder that sorted its members
// would fail here. Keys() is read directly, which keeps the check independent of how Value
// equality treats order.
TEST(DecodeExtendedJSONTest, KeepsTheOrderOfMembersAsWritten) {
  errors::Result<DocumentRef> decoded = DecodeExtendedJSON(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value()->Keys(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(decoded.value()->Find("m")->AsDocument()->Keys(), (std::vector<std::string>{"y", "b"}));
}

// Each row must fail with a message that contains message_part, which ties the refusal to its
// intended cause: a text refused for some other reason fails the test as well.
TEST(DecodeExtendedJSONTest, RefusesWhatIsNotAnObjectOrNotValid) {
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  };
  // Several rows sit one step past a limit: 9223372036854775808 is INT64_MAX + 1, 4294967296 is
  // the first number beyond 32 unsigned bits, and the nesting row has one object more than the
  // deepest text accepted above. The unclosed {"a": is five characters long, so its error is at
  // column 6, just past the end. The two rows with 100000 brackets stop for different reasons: at
  // top level the first bracket is already the wrong type, while inside an object the depth limit
  // ends the decoding.
  const Case cases[] = {
      {"empty text", "", "unexpected end of input"},
      {"malformed", R"({"a":)", "line 1, column 6"},
      {"single quotes", "{'a':1}", "syntax error"},
      {"top-level array", "[{}]", "must be an object or null, not an array"},
      {"top-level text", R"("{}")", "not a string"},
      {"top-level number", "1", "not a number"},
      {"top-level boolean", "true", "not a boolean"},
      {"top-level typed value", R"({"$oid":"5c6121b9982d2073b1a828a1"})", "not a typed value"},
      {"trailing garbage", "{} x", "syntax error"},
      {"a second document", "{}{}", "syntax error"},
      {"integer beyond 64 bits", R"({"a":9223372036854775808})", "value out of range"},
      {"negative integer beyond 64 bits", R"({"a":-9223372036854775809})", "value out of range"},
      {"double overflow", R"({"a":1e400})", "number overflow"},
      {"invalid UTF-8 outside a string", "{\"a\":\xff}", "syntax error"},
      {"NUL in a key", R"({"a\u0000":1})", "NUL"},
      {"nesting too deep", Nested(kMaxExtendedJSONDepth + 2), "nesting deeper than 200"},
      {"very deep nesting", std::string(100000, '['), "must be an object"},
      {"very deep nesting in an object", "{\"a\":" + std::string(100000, '['), "nesting deeper"},
      {"$oid too short", R"({"a":{"$oid":"5c61"}})", "invalid $oid value"},
      {"$oid not hex", R"({"a":{"$oid":"5c6121b9982d2073b1a828zz"}})", "invalid $oid value"},
      {"$date bare number", R"({"a":{"$date":42}})", "invalid $date value"},
      {"$date without zone", R"({"a":{"$date":"2019-02-11T08:00:01"}})", "not an RFC 3339"},
      {"$date with day 30 in February", R"({"a":{"$date":"2019-02-30T08:00:01Z"}})",
       "not an RFC 3339"},
      {"$numberInt out of range", R"({"a":{"$numberInt":"2147483648"}})", "not a 32-bit"},
      {"$numberLong with a fraction", R"({"a":{"$numberLong":"1.5"}})", "not a 64-bit"},
      {"$numberDouble text inf", R"({"a":{"$numberDouble":"inf"}})", "not a number"},
      {"$numberDecimal garbage", R"({"a":{"$numberDecimal":"1.2.3"}})", "not a decimal"},
      {"$binary bad base64", R"({"a":{"$binary":{"base64":"AQI","subType":"00"}}})", "bad base64"},
      {"$binary padding in the middle", R"({"a":{"$binary":{"base64":"AQ==AQID","subType":"0"}}})",
       "bad base64"},
      {"$binary subType too long", R"({"a":{"$binary":{"base64":"","subType":"100"}}})",
       "bad subType"},
      {"$uuid without hyphens", R"({"a":{"$uuid":"73ffd26444b34c6990e8e7d1dfc035d4"}})",
       "not a UUID"},
      {"$timestamp negative", R"({"a":{"$timestamp":{"t":-1,"i":1}}})", "invalid $timestamp"},
      {"$timestamp beyond 32 bits", R"({"a":{"$timestamp":{"t":4294967296,"i":1}}})",
       "invalid $timestamp"},
      {"$dbPointer id not an ObjectId", R"({"a":{"$dbPointer":{"$ref":"c","$id":"x"}}})",
       "invalid $dbPointer"},
      {"$code with something else", R"({"a":{"$code":"x","$other":{}}})", "invalid $code"},
      {"$undefined false", R"({"a":{"$undefined":false}})", "invalid $undefined"},
      {"$regularExpression with NUL",
       R"({"a":{"$regularExpression":{"pattern":"a\u0000","options":""}}})", "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<DocumentRef> decoded = DecodeExtendedJSON(c.text);
    // Fatal, since the checks below dereference error(), which has nothing to point to after a
    // success.
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error()->Error().find(c.message_part), std::string::npos)
        << decoded.error()->Error();
    // With start position 0, rfind can match only at index 0, so this is a starts-with test:
    // syntax, depth and wrapper errors must all carry the same prefix.
    EXPECT_EQ(decoded.error()->Error().rfind("extended JSON: ", 0), 0u) << decoded.error()->Error();
  }
}

// The MongoDB BSON corpus holds, for every BSON type, documents in canonical BSON with their
// canonical and relaxed Extended JSON, and Extended JSON texts that decoders must refuse.
class ExtendedJSONCorpusTest : public ::testing::Test {
 protected:
  static std::filesystem::path Dir() { return NIMBREL_BSON_CORPUS_DIR; }
  // Turns pairs of hexadecimal digits into raw bytes: "1F00" becomes the two bytes 31 and 0. The
  // result may hold zero bytes, so it has to be used with its size() and not as a C string.
  static std::string Unhex(const std::string& hex) {
    std::string out;
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty string. An
    // unpaired last digit is left out.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
  }
};

TEST_F(ExtendedJSONCorpusTest, DecodesLikeTheBsonAndRefusesTheParseErrors) {
  // A missing corpus skips the test instead of failing it; the counts at the end catch a directory
  // that exists but holds too little.
  if (!std::filesystem::is_directory(Dir())) GTEST_SKIP() << "no BSON corpus at " << Dir();
  int compared = 0;
  int refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    nlohmann::json suite = nlohmann::json::parse(in);
    // The type code selects the exceptions made below: 0x12 stands for 64-bit integers and 0x13
    // for decimals.
    const std::string type = suite["bson_type"].get<std::string>();
    // A suite may lack this list, or parseErrors below; the empty array as default then gives the
    // loop nothing to do.
    for (const auto& c : suite.value("valid", nlohmann::json::array())) {
      SCOPED_TRACE(entry.path().filename().string() + ": " + c["description"].get<std::string>());
      // Lossy cases do not survive the trip through JSON unchanged, so they cannot be compared
      // with their BSON.
      if (c.value("lossy", false)) continue;
      const std::string bson = Unhex(c["canonical_bson"].get<std::string>());
      DocumentRef expected;
      // The BSON decoder supplies the expected document, so what is tested is that the two
      // decoders agree.
      ASSERT_EQ(DecodeDocument(reinterpret_cast<const std::uint8_t*>(bson.data()), bson.size(),
                               &expected),
                nullptr);
      // Each form that is present has to give the same document as the canonical BSON, including
      // the degenerate one, whose spelling is unusual but legal.
      for (const char* form : {"canonical_extjson", "relaxed_extjson", "degenerate_extjson"}) {
        if (!c.contains(form)) continue;
        // Relaxed JSON writes 64-bit integers as bare numbers, which come back as int32 when
        // they fit.
        if (std::string_view(form) == "relaxed_extjson" && type == "0x12") continue;
        SCOPED_TRACE(form);
        errors::Result<DocumentRef> decoded = DecodeExtendedJSON(c[form].get<std::string>());
        ASSERT_TRUE(decoded.ok()) << decoded.error()->Error();
        EXPECT_EQ(Value(decoded.value()), Value(expected));
        // Counts forms and not corpus cases, so one case can add up to three.
        ++compared;
      }
    }
    for (const auto& c : suite.value("parseErrors", nlohmann::json::array())) {
      SCOPED_TRACE(entry.path().filename().string() + ": " + c["description"].get<std::string>());
      // For decimals this is just the number text, which is wrapped below: 1.2.3 becomes
      // {"d":{"$numberDecimal":"1.2.3"}}. Building the wrapper with nlohmann escapes quotes and
      // backslashes, so the refusal comes from the decimal and not from broken JSON.
      std::string text = c["string"].get<std::string>();
      // Decimal parse errors are texts for $numberDecimal.
      if (type == "0x13") text = nlohmann::json{{"d", {{"$numberDecimal", text}}}}.dump();
      // Only the refusal counts here; the wording of the error is not checked.
      EXPECT_FALSE(DecodeExtendedJSON(text).ok()) << text;
      ++refused;
    }
  }
  // These floors keep the test from passing when the loops found little or nothing to compare.
  EXPECT_GT(compared, 500);
  EXPECT_GT(refused, 100);
}

// Runs a test body in a fixed local time zone (POSIX TZ rules, no time zone database needed).
class LocalZone {
 public:
  // The sign in a POSIX zone text is the reverse of the usual one: CST-8 lies eight hours ahead of
  // UTC.
  explicit LocalZone(const char* tz) {
    // Copied into a string before the call to setenv, which may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; not every time function does so on its own.
    tzset();
  }
  ~LocalZone() {
    // An unset TZ and one set to an empty text are different states, so the optional decides
    // between setenv and unsetenv, not the text in it.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Encoding loses type information: code and symbols become plain strings, and minKey, maxKey and
// undefined all become {}.
TEST(EncodeQueryJSONTest, WritesPlainJSONInTheCallersOrder) {
  LocalZone zone("CST-8");  // UTC+8
  struct Case {
    const char* name;
    Value value;
    std::string expected;
  };
  // Keys out of alphabetical order show that the scope inside a CodeWithScope keeps its order too.
  auto scope = MakeDocument({{"z", 1}, {"a", 2}});
  // A whole double is written like an integer, and the exponent form starts between 1e20, written
  // out in full, and 1e21. The instant 1549872001000 is 08:00:01 UTC, so at UTC+8 it reads
  // 16:00:01+08:00. Milliseconds of 500, 120 and 7 become .5, .12 and .007, losing only zeros at
  // the end. DateTime{-1} is one millisecond before 1970 in UTC, which is already 07:59:59.999 on
  // January 1 in this zone.
  const Case cases[] = {
      {"members in stored order at every depth",
       MakeDocument(
           {{"sort", MakeDocument({{"name", 1}, {"_name", 2}, {"Age", 3}})},
            {"filter", MakeDocument({{"b", MakeArray({MakeDocument({{"y", 1}, {"x", 2}})})}})},
            {"\xc3\xa9", 1},
            {"Z", 0}}),
       R"({"sort":{"name":1,"_name":2,"Age":3},"filter":{"b":[{"y":1,"x":2}]},"é":1,"Z":0})"},
      {"empty document", MakeDocument(), "{}"},
      {"null", nullptr, "null"},
      {"integers and doubles",
       MakeArray({1, std::int64_t{-9007199254740993}, 1.0, 0.5, 1e-7, 1e21, 1e20, -0.0}),
       "[1,-9007199254740993,1,0.5,1e-07,1e+21,100000000000000000000,-0]"},
      {"HTML-safe text, U+2028, invalid UTF-8", MakeArray({"<a>&\xe2\x80\xa8", "\xff"}),
       R"(["\u003ca\u003e\u0026\u2028","\ufffd"])"},
      {"ObjectId as hex", Oid("5C6121B9982D2073B1A828A1"), R"("5c6121b9982d2073b1a828a1")"},
      {"date in local time without milliseconds", DateTime{1549872001000},
       R"("2019-02-11T16:00:01+08:00")"},
      {"date with milliseconds, trailing zeros dropped",
       MakeArray({DateTime{1549872001500}, DateTime{1549872001120}, DateTime{1549872001007}}),
       R"(["2019-02-11T16:00:01.5+08:00","2019-02-11T16:00:01.12+08:00","2019-02-11T16:00:01.007+08:00"])"},
      {"date before 1970", DateTime{-1}, R"("1970-01-01T07:59:59.999+08:00")"},
      {"decimal as text", *Decimal128::FromString("1.5E+3"), R"("1.5E+3")"},
      {"code and symbol as text", MakeArray({Code{"f()"}, Symbol{"s"}}), R"js(["f()","s"])js"},
      {"regular expression", Regex{"^a", "i"}, R"({"Pattern":"^a","Options":"i"})"},
      {"binary", Binary{4, {1, 2, 3, 4}}, R"({"Subtype":4,"Data":"AQIDBA=="})"},
      {"timestamp", Timestamp{4294967295u, 7}, R"({"T":4294967295,"I":7})"},
      {"DB pointer", DBPointer{"c", Oid("5c6121b9982d2073b1a828a1")},
       R"({"DB":"c","Pointer":"5c6121b9982d2073b1a828a1"})"},
      {"code with scope", CodeWithScope{"f()", scope},
       R"js({"Code":"f()","Scope":{"z":1,"a":2}})js"},
      {"minKey, maxKey, undefined", MakeArray({MinKey{}, MaxKey{}, Undefined{}}), "[{},{},{}]"},
      {"ordered document keeps its order", MakeOrdered({{"b", 1}, {"a", 2}}), R"({"b":1,"a":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Encoded encoded = EncodeQueryJSON(c.value);
    ASSERT_EQ(encoded.error(), nullptr) << encoded.error()->Error();
    EXPECT_EQ(encoded.value(), c.expected);
  }
}

// The instant is that of the first .5 date above; an offset of zero is written as Z and not as
// +00:00.
TEST(EncodeQueryJSONTest, WritesZForUniversalTime) {
  LocalZone zone("UTC0");
  json::Encoded encoded = EncodeQueryJSON(DateTime{1549872001500});
  ASSERT_EQ(encoded.error(), nullptr);
  EXPECT_EQ(encoded.value(), R"("2019-02-11T08:00:01.5Z")");
}

TEST(EncodeQueryJSONTest, FailsWithoutPartialText) {
  LocalZone zone("UTC0");
  auto cyclic = MakeDocument({{"a", 1}});
  // The document now holds a reference to itself, so following its members never ends, and the
  // encoder has to stop at its depth limit.
  cyclic->Set("self", cyclic);
  struct Case {
    const char* name;
    Value value;
    const char* message_part;
  };
  // In UTC, 253402300800000 is the first millisecond of year 10000 and -62167219200001 the last
  // one before year 0, so both dates miss the range by one. NaN and infinity are refused because
  // JSON has no number for them.
  const Case cases[] = {
      {"NaN", MakeDocument({{"a", std::numeric_limits<double>::quiet_NaN()}}), "NaN"},
      {"infinity", MakeDocument({{"a", std::numeric_limits<double>::infinity()}}), "+Inf"},
      {"year past 9999", MakeDocument({{"a", DateTime{253402300800000}}}), "year outside"},
      {"year before 0", DateTime{-62167219200001}, "year outside"},
      {"a document that holds itself", cyclic, "nesting deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Encoded encoded = EncodeQueryJSON(c.value);
    ASSERT_NE(encoded.error(), nullptr);
    EXPECT_NE(encoded.error()->Error().find(c.message_part), std::string::npos)
        << encoded.error()->Error();
  }
  cyclic->Erase("self");  // break the cycle so the document is freed
  // The direct neighbours of the two refused dates are accepted, which fixes both ends of the
  // range. The expected texts hold only with the zone at UTC.
  EXPECT_EQ(EncodeQueryJSON(DateTime{253402300799999}).value(), R"("9999-12-31T23:59:59.999Z")");
  EXPECT_EQ(EncodeQueryJSON(DateTime{-62167219200000}).value(), R"("0000-01-01T00:00:00Z")");
}

// The $numberLong comes out as a bare 5 and the ObjectId as a string, so decoding this output
// again would not restore the types. The $regex object passes unchanged because the decoder reads
// it as an ordinary document.
TEST(ExtendedJSONTest, ReencodingDropsTheWrappers) {
  LocalZone zone("UTC0");
  errors::Result<DocumentRef> decoded = DecodeExtendedJSON(
      R"({"filter":{"_id":{"$oid":"5c6121b9982d2073b1a828a1"},"at":{"$date":"2019-02-11T08:00:01Z"},)"
      R"("n":{"$numberLong":"5"},"name":{"$regex":"^p","$options":"i"}},"limit":10})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(EncodeQueryJSON(decoded.value()).value(),
            R"({"filter":{"_id":"5c6121b9982d2073b1a828a1","at":"2019-02-11T08:00:01Z",)"
            R"("n":5,"name":{"$regex":"^p","$options":"i"}},"limit":10})");
}

}  // namespace
}  // namespace svc::document
