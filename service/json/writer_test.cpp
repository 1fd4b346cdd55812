/*
 * Checks the JSON text and the failures that the quoting, number and token functions produce. A
 * table of literal expectations fixes what AppendQuoted writes for short inputs, and the long-text
 * test then builds its own expectations from AppendQuoted's results, so it is only as good as that
 * table. WriteQuoted is held to the same bytes in caller memory. The Writer tests send tokens in
 * order and then look at the text, at error() or at both. A Writer keeps a reference to its
 * string, so the string is declared before it.
 */
#include "service/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace svc::json {
namespace {

TEST(AppendQuotedTest, EscapesLikeTheStandardEncoder) {
  struct Case {
    const char* name;
    // A std::string rather than a pointer, because one input starts with a zero byte and is built
    // with an explicit length of 4.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain", R"("plain")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short control forms", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"DEL is kept", "\x7f", "\"\x7f\""},
      {"html characters", "<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"separators between other sequences", "资\u2028源\u2029\u2029é",
       "\"资\\u2028源\\u2029\\u2029é\""},
      {"escapes inside and around text", "\"资<源>\"\n", R"("\"资\u003c源\u003e\"\n")"},
      {"other non-ASCII kept", "资源不存在，😀", "\"资源不存在，😀\""},
      {"replacement character itself kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"highest code point kept", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"lowest three-byte form kept", "\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
      {"invalid lead byte", "a\xffz", R"("a\ufffdz")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"truncated sequence, each byte replaced", "a\xe2\x82z", R"("a\ufffd\ufffdz")"},
      {"truncated at the end", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"valid text then a truncated sequence", "é\xe2\x80", R"("é\ufffd\ufffd")"},
      {"overlong two-byte form", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"overlong three-byte form", "\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid byte then valid text", "\xfe资", "\"\\ufffd资\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading x shows that the text is appended and what the string held before is kept.
    std::string out = "x";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
    // Into memory: the same bytes, within the room asked for (the guard bytes after it stay).
    std::string memory(MaxQuotedSize(c.in.size()) + 4, '#');
    const char* end = WriteQuoted(memory.data(), c.in);
    // WriteQuoted writes no terminating zero, so the length comes from the returned end.
    EXPECT_EQ(std::string_view(memory.data(), static_cast<std::size_t>(end - memory.data())),
              c.want);
    EXPECT_EQ(memory.substr(memory.size() - 4), "####");
  }
}

// Every byte of this text becomes a six-byte escape: it needs all the room MaxQuotedSize gives.
TEST(AppendQuotedTest, TheRoomForMemoryIsEnoughForTheWorstText) {
  // Eight bytes: three HTML characters, two control bytes and three bytes that start no valid
  // sequence, the last because the text ends after it. That makes 6 * 8 + 2 = 50 bytes with the
  // quotes.
  const std::string worst = "<>&\x01\x1f\xff\x80\xc3";
  std::string memory(MaxQuotedSize(worst.size()) + 4, '#');
  const char* end = WriteQuoted(memory.data(), worst);
  EXPECT_EQ(static_cast<std::size_t>(end - memory.data()), MaxQuotedSize(worst.size()));
  EXPECT_EQ(memory.substr(memory.size() - 4), "####");
  std::string appended;
  AppendQuoted(appended, worst);
  EXPECT_EQ(memory.substr(0, appended.size()), appended);
}

// Text is scanned in blocks (short text in two overlapping halves): each kind of byte that is not
// written as it is must be found at every place in and across them, at every length, and the
// result must be that of the same text in short pieces.
TEST(AppendQuotedTest, FindsEverySpecialByteAtEveryPlaceInLongText) {
  // DEL and the three complete characters é, 资 and 😀 come out unchanged; the others are escaped or
  // replaced. The incomplete or invalid pieces stay so when doubled or followed by a letter, so a
  // piece's output doesn't depend on its neighbours.
  const std::string pieces[] = {"\"",   "\\", "<",  ">", "&",      "\n",       "\x01", "\x1f",
                                "\x7f", "é",  "资", "😀", "\u2028", "\xe2\x82", "\xff", "\x80"};
  // Lengths 0 to 20 reach the byte loop, the overlapping halves and the 16-byte blocks with and
  // without a tail. 40 adds two full blocks followed by a tail of 8.
  std::vector<std::size_t> lengths(21);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.push_back(40);
  for (const std::size_t length : lengths) {
    for (const std::string& piece : pieces) {
      std::string piece_body;
      AppendQuoted(piece_body, piece);
      // Drops the two quotes, leaving the escaped form expected inside longer text.
      piece_body = piece_body.substr(1, piece_body.size() - 2);
      for (std::size_t at = 0; at <= length; ++at) {
        SCOPED_TRACE(testing::Message() << "piece " << testing::PrintToString(piece) << " at " << at
                                        << " of " << length);
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        std::string out;
        AppendQuoted(out, before + piece + after);
        EXPECT_EQ(out, '"' + before + piece_body + after + '"');
        // Into memory, where plain text is copied in blocks as it is looked at.
        std::string memory(MaxQuotedSize(length + piece.size()), '#');
        const char* end = WriteQuoted(memory.data(), before + piece + after);
        EXPECT_EQ(memory.substr(0, static_cast<std::size_t>(end - memory.data())), out);
        // The buffer still holds the previous result; only the bytes before the new end belong to
        // this call.
        end = WriteQuoted(memory.data(), before + after);  // plain throughout
        EXPECT_EQ(memory.substr(0, static_cast<std::size_t>(end - memory.data())),
                  '"' + before + after + '"');
        // Twice: the second piece is looked for after the first was escaped.
        out.clear();
        // With 10 letters on both sides of two quotes, the text has 22 bytes and the second search
        // starts at 11. Fewer than 16 bytes remain, so the block at 6 is loaded and its mask
        // shifted right by 5, which puts byte 11 at bit 0.
        AppendQuoted(out, before + piece + piece + after);
        EXPECT_EQ(out, '"' + before + piece_body + piece_body + after + '"');
      }
    }
  }
}

TEST(AppendDoubleTest, ShortestFormWithPlainAndExponentRanges) {
  struct Case {
    double in;
    const char* want;
  };
  // The rows sit on both sides of the 1e-6 and 1e21 limits. 12345.678 has exponent 4, so the point
  // goes after 5 digits; -1.25e-6 has exponent -6, so five zeros go between "0." and 125.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {12345.678, "12345.678"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {-1.25e-6, "-0.00000125"},
      {1e-5, "0.00001"},
      {9.99999e-7, "9.99999e-07"},
      {1e-7, "1e-07"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want);
    // -0.0 compares equal to 0.0, so the sign of zero is checked only by the text comparison
    // above.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in) << "must read back to the same value";
  }
}

TEST(WriterTest, NonFiniteNumbersFailTheEncoding) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    Writer w(out);
    w.BeginArray();
    w.Double(1);
    w.Double(c.in);
    w.Double(std::nan(""));  // the first failure is the one reported
    w.EndArray();
    // An ASSERT, since the next line dereferences the error.
    ASSERT_NE(w.error(), nullptr);
    EXPECT_EQ(w.error()->Error(), c.want);
  }
}

// Writes {"a":1,"b":[],"c":{},"d":[true,null,"x"],"e":{"f":-2}} through the token calls.
void WriteSample(Writer& w) {
  w.BeginObject();
  w.Key("a");
  w.Uint(1);
  w.Key("b");
  // Opening the array counts as the value of "b", so the next Key is accepted once the array is
  // closed.
  w.BeginArray();
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.EndObject();
  w.Key("d");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.String("x");
  w.EndArray();
  w.Key("e");
  w.BeginObject();
  w.Key("f");
  w.Int(-2);
  w.EndObject();
  w.EndObject();
}

TEST(WriterTest, CompactLayout) {
  std::string out;
  Writer w(out);
  WriteSample(w);
  EXPECT_EQ(w.error(), nullptr);
  EXPECT_EQ(out, R"({"a":1,"b":[],"c":{},"d":[true,null,"x"],"e":{"f":-2}})");
}

TEST(WriterTest, IndentedLayoutKeepsEmptyContainersOnOneLine) {
  std::string out;
  // An indent alone is enough to turn on the line layout.
  Writer w(out, "", "  ");
  WriteSample(w);
  EXPECT_EQ(w.error(), nullptr);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": -2\n"
            "  }\n"
            "}");
}

TEST(WriterTest, PrefixStartsEveryLineButTheFirst) {
  std::string out;
  Writer w(out, "> ", "\t");
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  // Closing the outermost array still starts a new line, with the prefix and no indent.
  EXPECT_EQ(out, "[\n> \t1\n> ]");
}

TEST(WriterTest, RawValuesAreCheckedCompactedAndEscaped) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("raw");
  w.Raw(" { \"k\" : [ 1 , \"<b> \\\"q\\\" \\u00e9\" , { } ] } ");
  w.EndObject();
  EXPECT_EQ(w.error(), nullptr);
  EXPECT_EQ(out, R"({"raw":{"k":[1,"\u003cb\u003e \"q\" \u00e9",{}]}})");
}

TEST(WriterTest, RawValuesFollowTheIndentedLayout) {
  std::string out;
  Writer w(out, "", " ");
  w.BeginArray();
  // Raw text is indented from the nesting around it: with one array open, the object's keys get
  // two indents and the numbers three.
  w.Raw(R"({"a":[1,2],"b":[ ]})");
  w.EndArray();
  EXPECT_EQ(out, "[\n {\n  \"a\": [\n   1,\n   2\n  ],\n  \"b\": []\n }\n]");
}

TEST(WriterTest, InvalidRawTextFails) {
  for (const char* raw : {"", "{", "[1,]", "nul", "1 2", "{\"a\" 1}"}) {
    SCOPED_TRACE(raw);
    std::string out;
    // A new Writer per text, because a recorded error is never replaced and would hide whether the
    // next text fails.
    Writer w(out);
    w.Raw(raw);
    ASSERT_NE(w.error(), nullptr);
    EXPECT_EQ(w.error()->Error(), "json: invalid raw JSON value");
  }
}

TEST(WriterTest, MisuseIsReportedNotIgnored) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  // The number is still written after the failure is recorded, so only error() tells that the text
  // is unusable.
  w.Int(1);  // no key
  w.EndObject();
  ASSERT_NE(w.error(), nullptr);
  EXPECT_NE(w.error()->Error().find("without a key"), std::string::npos);

  std::string out2;
  Writer w2(out2);
  // With nothing open, the call records the failure and returns before writing a bracket.
  w2.EndArray();
  EXPECT_NE(w2.error(), nullptr);
}

}  // namespace
}  // namespace svc::json
