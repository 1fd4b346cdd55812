/*
 * Checks the JSON functions from both sides: encoding of built-in types, records and parsed
 * documents, and reading from text and streams. Two sample records supply their own WriteJSON,
 * which the generic Encode finds through argument-dependent lookup, so a nested record is reached
 * without registration. Encoded texts are compared byte for byte, and several failure tests also
 * check that the target or stream keeps what it had.
 */
#include "service/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

namespace svc::json {
namespace {

struct Inner {
  std::vector<std::string> list;                 // always a list: [] when empty
  std::optional<std::vector<std::string>> none;  // a list that may be absent: null
  std::map<std::string, int> empty_map;
};

struct Outer {
  std::string name;
  std::int64_t count = 0;
  Inner inner;
  std::vector<int> values;
};

// Lies in the namespace of Inner so that Encode finds it. Each Key must be followed by exactly one
// value.
void WriteJSON(Writer& w, const Inner& v) {
  w.BeginObject();
  w.Key("List");
  Encode(w, v.list);
  w.Key("None");
  Encode(w, v.none);
  w.Key("Map");
  Encode(w, v.empty_map);
  w.EndObject();
}

// Members in declared order, not sorted.
void WriteJSON(Writer& w, const Outer& v) {
  w.BeginObject();
  w.Key("Name");
  Encode(w, v.name);
  w.Key("Count");
  Encode(w, v.count);
  w.Key("Inner");
  Encode(w, v.inner);
  w.Key("Values");
  Encode(w, v.values);
  w.EndObject();
}

TEST(MarshalTest, BuiltInValues) {
  struct Case {
    const char* name;
    Encoded got;
    const char* want;
  };
  const std::map<std::string, int> sorted_map = {{"b", 2}, {"B", 1}, {"_a", 3}, {"a", 4}};
  // In UTF-8 "é" starts with a byte above the ASCII range, so it sorts last, after "Z", "_", "a"
  // and "z".
  const std::unordered_map<std::string, int> unordered = {
      {"zeta", 1}, {"alpha", 2}, {"Zulu", 3}, {"é", 4}, {"_", 5}};
  // The map iterates 9 before 10, but keys are sorted as text and "1" comes before "9".
  const std::map<int, bool> int_keys = {{10, true}, {9, false}};
  // The array keeps its array type in Encode and is written as text, not as a list of characters.
  const char text_array[] = "a<b";
  const Case cases[] = {
      {"true", Marshal(true), "true"},
      {"negative int", Marshal(-42), "-42"},
      {"largest uint64", Marshal(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"smallest int64", Marshal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"double", Marshal(2.0), "2"},
      {"float", Marshal(0.5f), "0.5"},
      {"std::string", Marshal(std::string("a&b")), R"("a\u0026b")"},
      {"string literal", Marshal("x"), R"("x")"},
      {"char array", Marshal(text_array), R"("a\u003cb")"},
      {"null const char*", Marshal(static_cast<const char*>(nullptr)), "null"},
      {"nullptr", Marshal(nullptr), "null"},
      {"empty optional", Marshal(std::optional<int>()), "null"},
      {"optional", Marshal(std::optional<int>(3)), "3"},
      {"empty vector", Marshal(std::vector<int>()), "[]"},
      {"absent list", Marshal(std::optional<std::vector<int>>()), "null"},
      {"null shared_ptr", Marshal(std::shared_ptr<int>()), "null"},
      {"shared_ptr", Marshal(std::make_shared<int>(5)), "5"},
      {"map in byte order", Marshal(sorted_map), R"({"B":1,"_a":3,"a":4,"b":2})"},
      {"unordered map sorted", Marshal(unordered), R"({"Zulu":3,"_":5,"alpha":2,"zeta":1,"é":4})"},
      {"integer keys sorted as text", Marshal(int_keys), R"({"10":true,"9":false})"},
      {"duration in nanoseconds", Marshal(std::chrono::seconds(30)), "30000000000"},
      {"error as its text", Marshal(errors::Plain("bad <x>")), R"("bad \u003cx\u003e")"},
      {"null error", Marshal(errors::Error()), "null"},
      {"nested",
       Marshal(std::vector<std::map<std::string, std::vector<double>>>{{{"k", {1, 1.5}}}}),
       R"([{"k":[1,1.5]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.error(), nullptr);
    EXPECT_EQ(c.got.value(), c.want);
  }
}

TEST(MarshalTest, RecordsKeepDeclaredOrder) {
  Outer v{"n", 7, Inner{{"x"}, std::nullopt, {}}, {}};
  const Encoded got = Marshal(v);
  EXPECT_EQ(got.error(), nullptr);
  EXPECT_EQ(got.value(),
            R"({"Name":"n","Count":7,"Inner":{"List":["x"],"None":null,"Map":{}},"Values":[]})");
}

TEST(MarshalTest, DocumentsInKeyOrderOrStoredOrder) {
  // "u" exceeds the signed 64-bit range and must go through the unsigned branch; 1.0 loses its
  // fraction and -0.0 keeps its sign.
  const nlohmann::json doc = nlohmann::json::parse(
      R"({"z":1,"a":[1.0,-0.0,1e-7,"<>"],"m":{"y":null,"b":true},"u":18446744073709551615})");
  const Encoded got = Marshal(doc);
  EXPECT_EQ(got.error(), nullptr);
  EXPECT_EQ(
      got.value(),
      R"({"a":[1,-0,1e-07,"\u003c\u003e"],"m":{"b":true,"y":null},"u":18446744073709551615,"z":1})");

  // ordered_json keeps insertion order, so "z" stays ahead of "a".
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(Marshal(ordered).value(), R"({"z":1,"a":2})");
}

// Marshal looks at the Writer's error after encoding, so one bad number inside a container yields
// an error and no partial text.
TEST(MarshalTest, NonFiniteNumberFailsTheWholeEncoding) {
  struct Case {
    const char* name;
    Encoded got;
    const char* want;
  };
  const Case cases[] = {
      {"NaN", Marshal(std::nan("")), "json: unsupported value: NaN"},
      {"+Inf inside a list", Marshal(std::vector<double>{1, HUGE_VAL}),
       "json: unsupported value: +Inf"},
      {"-Inf inside a map", Marshal(std::map<std::string, double>{{"a", -HUGE_VAL}}),
       "json: unsupported value: -Inf"},
      {"NaN inside an indented document", MarshalIndent(nlohmann::json{{"x", NAN}}, "", " "),
       "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.got.error(), nullptr);
    EXPECT_EQ(c.got.error()->Error(), c.want);
  }
}

// The layout of the standard encoder's MarshalIndent(v, "", " ") for the same value.
TEST(MarshalIndentTest, OneBlankPerLevel) {
  // Inner sits at level one and its members at level two, hence one blank and then two; the empty
  // list and map stay on one line.
  Outer v{"n", 7, Inner{{}, std::nullopt, {}}, {1, 2}};
  const Encoded got = MarshalIndent(v, "", " ");
  EXPECT_EQ(got.error(), nullptr);
  EXPECT_EQ(got.value(),
            "{\n"
            " \"Name\": \"n\",\n"
            " \"Count\": 7,\n"
            " \"Inner\": {\n"
            "  \"List\": [],\n"
            "  \"None\": null,\n"
            "  \"Map\": {}\n"
            " },\n"
            " \"Values\": [\n"
            "  1,\n"
            "  2\n"
            " ]\n"
            "}");
}

TEST(MarshalIndentTest, EmptyIndentIsCompact) {
  // An empty indent passes CheckIndent, which looks for a character other than a blank and finds
  // none.
  const Encoded got = MarshalIndent(std::map<std::string, int>{{"a", 1}}, "", "");
  EXPECT_EQ(got.error(), nullptr);
  EXPECT_EQ(got.value(), R"({"a":1})");
}

TEST(MarshalIndentTest, RefusesPrefixAndNonBlankIndent) {
  struct Case {
    const char* prefix;
    const char* indent;
    const char* want;
  };
  // Each row breaks one rule, so its message can come from just one check. A tab is refused
  // although it is white space.
  const Case cases[] = {
      {">", " ", "prefix is not supported"},
      {"", "\t", "indent can only be space"},
      {"", "  x", "indent can only be space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.indent);
    const Encoded got = MarshalIndent(1, c.prefix, c.indent);
    ASSERT_NE(got.error(), nullptr);
    EXPECT_EQ(got.error()->Error(), c.want);
  }
}

TEST(UnmarshalTest, ParsesOneValue) {
  nlohmann::json doc;
  ASSERT_EQ(Unmarshal(R"( {"a":[1,2.5,"x"],"b":null} )", doc), nullptr);
  EXPECT_EQ(doc["a"][1].get<double>(), 2.5);
  EXPECT_TRUE(doc["b"].is_null());
  // Reading back what Marshal wrote gives the same text again.
  EXPECT_EQ(Marshal(doc).value(), R"({"a":[1,2.5,"x"],"b":null})");
}

TEST(UnmarshalTest, MalformedInputLeavesTheTargetUnchanged) {
  // Among these, the object followed by x has text after a complete value, and the last input is a
  // string with a byte that is not valid UTF-8.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    nlohmann::json doc = 5;
    const errors::Error err = Unmarshal(bad, doc);
    ASSERT_NE(err, nullptr);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(err->Error().rfind("json: ", 0), 0u) << err->Error();
    EXPECT_EQ(doc, 5);
  }
}

TEST(EncoderTest, WritesOneLinePerValueAndNothingOnFailure) {
  std::ostringstream out;
  Encoder enc = NewEncoder(out);
  EXPECT_EQ(enc.Encode(std::map<std::string, int>{{"b", 1}, {"a", 2}}), nullptr);
  // Encoding fails before anything is written, so the output holds the first and third values with
  // no gap.
  EXPECT_NE(enc.Encode(std::nan("")), nullptr);
  EXPECT_EQ(enc.Encode("<x>"), nullptr);
  EXPECT_EQ(out.str(), "{\"a\":2,\"b\":1}\n\"\\u003cx\\u003e\"\n");

  enc.SetIndent("", " ");
  // Discards the earlier output, so the next comparison sees the indented value alone.
  out.str("");
  EXPECT_EQ(enc.Encode(std::vector<int>{1}), nullptr);
  EXPECT_EQ(out.str(), "[\n 1\n]\n");
}

TEST(EncoderTest, RefusedWriteIsAnError) {
  std::ostringstream out;
  // With badbit set the write does nothing, and the state test after it reports the failure.
  out.setstate(std::ios::badbit);
  EXPECT_NE(NewEncoder(out).Encode(1), nullptr);
}

TEST(DecoderTest, ReadsSuccessiveValuesThenEOF) {
  // The values are separated by a newline, two blanks and one blank, and a final newline follows
  // the 3; that newline must read as the end, not as a broken value.
  std::istringstream in(" {\"a\":1}\n[2]  \"s\" 3\n");
  Decoder dec = NewDecoder(in);
  nlohmann::json v;
  ASSERT_EQ(dec.Decode(v), nullptr);
  EXPECT_EQ(v, nlohmann::json({{"a", 1}}));
  ASSERT_EQ(dec.Decode(v), nullptr);
  EXPECT_EQ(v, nlohmann::json::array({2}));
  ASSERT_EQ(dec.Decode(v), nullptr);
  EXPECT_EQ(v, "s");
  ASSERT_EQ(dec.Decode(v), nullptr);
  EXPECT_EQ(v, 3);
  const errors::Error end = dec.Decode(v);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->Error(), "EOF");
  // EOF leaves the target alone, so v still holds the last value read.
  EXPECT_EQ(v, 3);
}

TEST(DecoderTest, MalformedValueIsAnError) {
  std::istringstream in("{\"a\":}");
  // Starts as 1 so that the last check can see whether a failed parse overwrote it.
  nlohmann::json v = 1;
  EXPECT_NE(NewDecoder(in).Decode(v), nullptr);
  EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace svc::json
