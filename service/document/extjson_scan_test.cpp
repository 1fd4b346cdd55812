/*
 * Tests ScanForKey in two ways: a table of texts with their expected answers, and 20000 generated
 * queries, half of them damaged by random edits. Both paths pass the scan's answer to
 * ExpectDecoderAgrees, which decodes the same text with DecodeExtendedJSON whenever the scan
 * claims to know. The decoder is thus the reference, and an unsure answer is not compared with it.
 * Because a scan that is always unsure would pass that comparison, the table pins exact answers
 * and the random test also counts how often each one occurs.
 */
#include "service/document/extjson_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "service/base/format/format.h"
#include "service/document/extjson.h"

namespace svc::document {
namespace {

// Fixes the member and key to the pair that ExpectDecoderAgrees looks up in the decoded document;
// the two must stay in step.
KeyScan ScanSort(std::string_view text) { return ScanForKey(text, "sort", "name"); }

// Turns an answer into a word for failure messages, since a scoped enum has no readable output of
// its own. The final "?" is reached only by a value outside the enumerators.
const char* Describe(KeyScan scan) {
  switch (scan) {
    case KeyScan::kUnsure:
      return "unsure";
    case KeyScan::kAbsent:
      return "absent";
    case KeyScan::kPresent:
      return "present";
  }
  return "?";
}

// The scan's one promise, checked against the decoder: an answer other than kUnsure means that
// the decoder accepts the text, and kAbsent that what it decoded has no sort object holding
// "name". (kPresent is not checked against the decoded sort: of a repeated member the decoder
// keeps the last value, the scan reports any.)
void ExpectDecoderAgrees(const std::string& text, KeyScan scan) {
  if (scan == KeyScan::kUnsure) return;
  SCOPED_TRACE(format::Quote(text) + " scanned as " + Describe(scan));
  errors::Result<DocumentRef> decoded = DecodeExtendedJSON(text);
  // Must be an ASSERT: decoded.value() is used below. It leaves only this function, so a calling
  // loop goes on unless it tests for failures itself.
  ASSERT_TRUE(decoded.ok()) << decoded.error()->Error();
  if (scan != KeyScan::kAbsent) return;
  const Value* sort = decoded.value()->Find("sort");
  // A sort that is missing, or is an array, number or text, also agrees with kAbsent; IsDocument
  // is tested first so that AsDocument is called only on a document.
  EXPECT_FALSE(sort != nullptr && sort->IsDocument() && sort->AsDocument()->Contains("name"));
}

// One object with levels - 1 arrays inside it: Nested(3) is {"a":[[1]]}. The outermost object is
// level 0, so the deepest array is at level levels - 1, and Nested(kMaxScanDepth + 1) just reaches
// the limit of 64.
std::string Nested(int levels) {
  std::string text = "{\"a\":";
  for (int i = 1; i < levels; ++i) text += "[";
  text += "1";
  for (int i = 1; i < levels; ++i) text += "]";
  return text + "}";
}

// Covers both sides of each limit. For a decimal, the scan adds the count of whole digits to the
// exponent and allows up to 300: 1e299 gives 1 + 299 = 300 and passes, 1e301 gives 302 and is
// unsure, and a 1 with 300 zeros before ".5" has 301 whole digits and is unsure too. Whole numbers
// pass with 18 digits and are unsure with 19, even where an int64 would hold them.
TEST(ScanForKeyTest, VouchesOnlyForPlainJSONTheDecoderAccepts) {
  struct Case {
    const char* name;
    std::string text;
    KeyScan expected;
  };
  constexpr KeyScan kAbsent = KeyScan::kAbsent;
  constexpr KeyScan kPresent = KeyScan::kPresent;
  constexpr KeyScan kUnsure = KeyScan::kUnsure;
  // Raw literals keep their backslashes, so JSON escapes reach the scan as written; ordinary
  // literals are used where the text needs real control bytes or bytes outside ASCII.
  const Case cases[] = {
      // Found, or surely not there.
      {"sort on name", R"({"sort":{"name":1}})", kPresent},
      {"name after other keys, white space", " {\t\"sort\" :\n{ \"age\":1 ,\"name\" : -1 } }\r\n",
       kPresent},
      {"a repeated sort, name in the first", R"({"sort":{"name":1},"sort":{"age":1}})", kPresent},
      {"no sort", R"({"filter":{"type":"pump"},"limit":10})", kAbsent},
      {"empty object", "{}", kAbsent},
      {"sort without name", R"({"sort":{"age":1,"_name":1}})", kAbsent},
      {"name as a value", R"({"sort":{"age":"name"}})", kAbsent},
      {"sort as an array", R"({"sort":[["name",1]]})", kAbsent},
      {"sort as text", R"({"sort":"name"})", kAbsent},
      {"name below the top level", R"({"filter":{"sort":{"name":1}}})", kAbsent},
      {"name in an object inside the sort", R"({"sort":{"x":{"name":1}}})", kAbsent},
      {"query operators are ordinary keys",
       R"({"filter":{"type":{"$in":["a","b"]},"name":{"$regex":"^p","$options":"i"}}})", kAbsent},
      {"a wrapper key that is not first", R"({"x":{"a":1,"$oid":"zz"}})", kAbsent},
      {"escapes in values", R"({"a":"q\"b\\s\/\b\f\n\r\t\u00e9\u0000"})", kAbsent},
      {"UTF-8 in keys and values", "{\"\xc3\xa9t\xc3\xa9\":\"\xe2\x82\xac\xf0\x9f\x98\x80\"}",
       kAbsent},
      {"literals and nesting", R"({"a":[true,false,null,[],{},[{"b":[1]}]]})", kAbsent},
      {"numbers in range",
       R"({"a":[0,-0,123456789012345678,-123456789012345678,1.5,-0.0,1e299,9.9E+298,1e-400]})",
       kAbsent},
      {"nesting at the scan's limit", Nested(kMaxScanDepth + 1), kAbsent},
      // Refused by the decoder.
      {"malformed", R"({"sort":)", kUnsure},
      {"trailing comma", R"({"a":1,})", kUnsure},
      {"trailing garbage", R"({"a":1} x)", kUnsure},
      {"a literal run on", R"({"a":truex})", kUnsure},
      {"leading zero", R"({"a":01})", kUnsure},
      {"a point without digits", R"({"a":1.})", kUnsure},
      {"an exponent without digits", R"({"a":1e+})", kUnsure},
      {"a control character in a text", "{\"a\":\"x\ty\"}", kUnsure},
      {"a top-level array", R"([{"sort":{"name":1}}])", kUnsure},
      {"a top-level number", "12", kUnsure},
      {"a bad escape", R"({"a":"\x"})", kUnsure},
      {"a short \\u escape", R"({"a":"\u12"})", kUnsure},
      {"a lone low surrogate", R"({"a":"\udc00"})", kUnsure},
      {"a whole number past int64", R"({"a":9223372036854775808})", kUnsure},
      {"a double past the range", R"({"a":1e400})", kUnsure},
      {"a malformed wrapper", R"({"_id":{"$oid":"zz"}})", kUnsure},
      {"a NUL byte in a key, escaped", R"({"a\u0000":1})", kUnsure},
      {"nesting past the decoder's limit", Nested(kMaxExtendedJSONDepth + 2), kUnsure},
      // Accepted by the decoder, but not as the scan would read the bytes.
      {"null", "null", kUnsure},
      {"a byte order mark", "\xef\xbb\xbf{}", kUnsure},
      {"invalid UTF-8, repaired", "{\"a\":\"p\xff\"}", kUnsure},
      {"a well-formed wrapper", R"({"_id":{"$oid":"5c6121b9982d2073b1a828a1"}})", kUnsure},
      {"a wrapper as the sort", R"({"sort":{"$numberInt":"1"}})", kUnsure},
      {"an escaped name", R"({"sort":{"na\u006de":1}})", kUnsure},
      {"an escaped sort", R"({"so\u0072t":{"name":1}})", kUnsure},
      {"a surrogate pair", R"({"a":"\ud83d\ude00"})", kUnsure},
      {"19 digits, within int64", R"({"a":1234567890123456789})", kUnsure},
      {"a double near the top of the range", R"({"a":1e301})", kUnsure},
      {"a long whole part with a fraction", "{\"a\":1" + std::string(300, '0') + ".5}", kUnsure},
      {"nesting past the scan's limit", Nested(kMaxScanDepth + 2), kUnsure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyScan got = ScanSort(c.text);
    // Compares words so that a failure is readable. One side is made a std::string because two
    // const char pointers would be compared by address.
    EXPECT_EQ(Describe(got), std::string(Describe(c.expected)));
    // Checks the answer actually given, not the expected one, so a wrong expectation in the table
    // cannot hide a disagreement with the decoder.
    ExpectDecoderAgrees(c.text, got);
  }
}

// The other tests go through ScanSort, so only this one would notice if the scan ignored its
// member or key argument. One text is asked about three times, with the pair that matches, another
// member and another key.
TEST(ScanForKeyTest, LooksForTheGivenMemberAndKey) {
  EXPECT_EQ(ScanForKey(R"({"order":{"id":1}})", "order", "id"), KeyScan::kPresent);
  EXPECT_EQ(ScanForKey(R"({"order":{"id":1}})", "sort", "id"), KeyScan::kAbsent);
  EXPECT_EQ(ScanForKey(R"({"order":{"id":1}})", "order", "name"), KeyScan::kAbsent);
}

// Random queries made of the pieces the scan and the decoder treat differently, and mutations of
// them: the scan must never vouch for a text the decoder refuses or reads otherwise.
class QueryMaker {
 public:
  explicit QueryMaker(unsigned seed) : random_(seed) {}

  std::string Query() { return Object(0, true); }

  // Makes one to three edits, each at a random byte: insert a piece, erase, overwrite, or copy a
  // stretch of the text. The result may still be valid JSON, which is fine, as the decoder judges
  // it.
  std::string Mutate(std::string text) {
    static const char* const kPieces[] = {"{",
                                          "}",
                                          "[",
                                          "]",
                                          ",",
                                          ":",
                                          "\"",
                                          "\\",
                                          "\\u",
                                          "\\ud800",
                                          "0",
                                          "-",
                                          ".",
                                          "e",
                                          "9",
                                          "1e400",
                                          " ",
                                          "null",
                                          "true",
                                          "$oid",
                                          "$",
                                          "name",
                                          "sort",
                                          "\\u006d",
                                          "\t",
                                          "\x1f",
                                          "\x7f",
                                          "\xff",
                                          "\xc3",
                                          "\xc3\xa9",
                                          "\xed\xa0\x80",
                                          "\xef\xbb\xbf",
                                          "99999999999999999999"};
    const int edits = 1 + Below(3);
    for (int i = 0; i < edits; ++i) {
      // May equal text.size(), meaning the end. Inserting and erasing there is allowed, and the
      // added 1 keeps the range valid for a text that edits have emptied.
      const std::size_t at = Below(static_cast<int>(text.size()) + 1);
      switch (Below(4)) {
        case 0:
          text.insert(at, kPieces[Below(std::size(kPieces))]);
          break;
        case 1:
          // Erases one to three bytes; erase stops at the end of the text by itself.
          text.erase(at, 1 + Below(3));
          break;
        case 2:
          // There is no byte to overwrite at the end, hence the test. Only the first byte of a
          // piece is used, so a UTF-8 sequence can leave its lead byte alone.
          if (at < text.size()) text[at] = kPieces[Below(std::size(kPieces))][0];
          break;
        default:
          // Copies up to seven bytes from elsewhere in the text, which can repeat keys, commas or
          // brackets. substr returns a separate string, so inserting it into its own source is
          // fine.
          text.insert(at, text.substr(Below(static_cast<int>(text.size()) + 1), Below(8)));
      }
    }
    return text;
  }

 private:
  // Uniform in 0..n-1; n must be at least 1. The standard does not fix how the distribution maps
  // the generator's output, so one seed may give other texts with another standard library.
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <std::size_t N>
  const char* Pick(const char* const (&items)[N]) {
    return items[Below(N)];
  }

  // Mostly a plain piece, now and then an odd one: one odd piece makes a whole query unsure.
  template <std::size_t N, std::size_t M>
  const char* Pick(const char* const (&plain)[N], const char* const (&odd)[M]) {
    // One pick in eight is odd.
    return Below(8) == 0 ? Pick(odd) : Pick(plain);
  }

  // Builds an object of up to four members at the top and three below, possibly none. Keys are
  // drawn independently, so names repeat and a wrapper key can come first or later.
  std::string Object(int depth, bool top) {
    static const char* const kPlainKeys[] = {"sort", "name", "_name",   "a",
                                             "$in",  "$gt",  "\xc3\xa9"};
    static const char* const kOddKeys[] = {"$oid",       "$date",      "$numberLong",
                                           "na\\u006de", "so\\u0072t", ""};
    std::string text = "{";
    const int members = Below(top ? 5 : 4);
    for (int i = 0; i < members; ++i) {
      if (i > 0) text += ",";
      // The extra one-in-three chance at the top makes sort objects, and repeated ones, common
      // enough to matter. Below the top level "sort" can still be drawn, which tests that the scan
      // does not count it there.
      const std::string key = top && Below(3) == 0 ? "sort" : Pick(kPlainKeys, kOddKeys);
      // Only the plain spelling gets a sort object; the escaped one gets an ordinary value.
      text += "\"" + key + "\":" + (key == "sort" ? Sort(depth + 1) : Value(depth + 1));
    }
    return text + "}";
  }

  // Mostly an object of sort keys, the pieces that decide a rewrite.
  std::string Sort(int depth) {
    static const char* const kPlainKeys[] = {"name", "_name", "age"};
    static const char* const kOddKeys[] = {"na\\u006de", "$numberInt"};
    // One time in four the sort is any value at all, such as a number or an array, in which the
    // scan must not find the key.
    if (Below(4) == 0) return Value(depth);
    std::string text = "{";
    // n is drawn once, in the initializer; drawing it in the condition would change the bound at
    // every step.
    for (int i = 0, n = Below(4); i < n; ++i) {
      text += std::string(i > 0 ? "," : "") + "\"" + Pick(kPlainKeys, kOddKeys) +
              "\":" + Value(depth + 1);
    }
    return text + "}";
  }

  // Picks an object, an array or a scalar with equal chance.
  std::string Value(int depth) {
    static const char* const kPlain[] = {"0",
                                         "-0",
                                         "1",
                                         "-12",
                                         "1.5",
                                         "1e5",
                                         "1E-400",
                                         "123456789012345678",
                                         "1e299",
                                         "-1.0e-5",
                                         "\"x\"",
                                         "\"\"",
                                         "true",
                                         "false",
                                         "null",
                                         "\"\\n\\\"\\u00e9\"",
                                         "\"5c6121b9982d2073b1a828a1\"",
                                         "\"\xe2\x82\xac\""};
    // Values at or past a limit of the scan or the decoder. 1e300 is a finite double, yet 1 + 300
    // = 301 makes the scan unsure. An escaped NUL is accepted by the scan in a text, though not in
    // a key.
    static const char* const kOdd[] = {"1234567890123456789",
                                       "9223372036854775808",
                                       "1e300",
                                       "1e301",
                                       "0.1e301",
                                       "1e309",
                                       "-2e308",
                                       "\"\\ud83d\\ude00\"",
                                       "\"\\udc00\"",
                                       "\"\\u0000\"",
                                       "\"\xff\""};
    // Past depth 3 only scalars are made, which ends the recursion between Value, Object and Sort.
    const int kind = depth > 3 ? 2 : Below(3);
    if (kind == 0) return Object(depth, false);
    if (kind == 1) {
      std::string text = "[";
      for (int i = 0, n = Below(3); i < n; ++i) text += (i > 0 ? "," : "") + Value(depth + 1);
      return text + "]";
    }
    return Pick(kPlain, kOdd);
  }

  // Every draw advances this one generator, so a draw added or removed anywhere changes all the
  // texts that follow.
  std::mt19937 random_;
};

TEST(ScanForKeyTest, NeverVouchesForTextTheDecoderRefusesOrReadsOtherwise) {
  QueryMaker maker(20261219);  // fixed, so that a failure can be replayed
  int counts[3] = {0, 0, 0};
  // Stops at the first failure, so the log shows one offending text and not thousands.
  for (int i = 0; i < 20000 && !HasFailure(); ++i) {
    std::string text = maker.Query();
    // Even rounds keep the query as made, odd rounds damage it, so valid and broken texts are
    // equally tried.
    if (i % 2 == 1) text = maker.Mutate(std::move(text));
    const KeyScan scan = ScanSort(text);
    // The enumerators serve as indexes 0 to 2; a new one would need a larger array.
    ++counts[static_cast<int>(scan)];
    ExpectDecoderAgrees(text, scan);
  }
  // Each answer came up often enough for the comparison to mean something.
  EXPECT_GT(counts[static_cast<int>(KeyScan::kUnsure)], 2000);
  // If the loop stopped early, these counts may fall short as well; the first failure is then the
  // one to look at.
  EXPECT_GT(counts[static_cast<int>(KeyScan::kAbsent)], 2000);
  EXPECT_GT(counts[static_cast<int>(KeyScan::kPresent)], 500);
}

}  // namespace
}  // namespace svc::document
