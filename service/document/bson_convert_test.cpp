/*
 * Checks the BSON conversion from both sides: values are encoded, compared with known bytes and
 * decoded again, while hand-written malformed bytes must be refused. Bytes are written as
 * hexadecimal text, which small helpers turn into strings and back. Most tests walk a table of
 * named cases, and the name is put in the trace so that a failure tells which row it came from.
 * The nesting limit is tried at the last accepted depth and one level beyond it, in both
 * directions. The last test runs an external corpus and is skipped when its directory is absent.
 */
#include "service/document/bson_convert.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace svc::document {
namespace {

// Gives upper-case digits, two per byte, so expected texts compared with == must be upper case
// too.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: where char is signed, byte 0xFF would be negative and c >> 4 would
  // index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes two digits at a time in either case, so "FB" gives byte 251; an odd last digit is dropped,
// and std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// For an empty string data() is still not null, so the empty input reaches the decoder's length
// check and not its null check.
errors::Error Decode(const std::string& bytes, DocumentRef* out) {
  return DecodeDocument(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
}

// The result of FromHex is dereferenced unchecked, which holds only while the literal stays 24 hex
// digits, the 12 bytes of an id.
ObjectId Oid() { return *ObjectId::FromHex("56e1fc72e0c917e9c4714161"); }

TEST(BsonConvertTest, RoundTripsEveryType) {
  struct Case {
    const char* name;
    Value value;
    const char* bson_hex;  // the element {"a": value} as libbson writes it; empty: not checked
  };
  // NaN differs from itself under the built-in ==, so its row passes only if Value's own
  // comparison treats two NaNs as equal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Numbers are little-endian. The int32 row reads: 0C000000 is the total length 12, 10 the type,
  // 6100 the key "a" with its NUL, FBFFFFFF the value -5, and 00 the terminator. In the old binary
  // row the length 6 covers a second length field of 4 bytes plus the 2 data bytes.
  const Case cases[] = {
      {"null", nullptr, "080000000A610000"},
      {"true", true, "090000000861000100"},
      {"false", false, "090000000861000000"},
      {"int32", -5, "0C000000106100FBFFFFFF00"},
      {"int64", std::int64_t{1} << 40, "10000000126100000000000001000000"},
      {"double", 1.5, "10000000016100000000000000F83F00"},
      {"double NaN", nan, ""},
      {"double -0", -0.0, "10000000016100000000000000008000"},
      {"string with NUL", std::string("a\0b", 3), "10000000026100040000006100620000"},
      {"empty string", "", "0D000000026100010000000000"},
      {"object id", Oid(),
       "140000000761005"
       "6E1FC72E0C917E9C471416100"},
      {"date", DateTime{-1}, "10000000096100FFFFFFFFFFFFFFFF00"},
      {"decimal", *Decimal128::FromString("1.23E+3"), ""},
      {"binary", Binary{0x80, {0xFF, 0xFF}}, "0F0000000561000200000080FFFF00"},
      {"old binary", Binary{0x02, {0xFF, 0xFF}}, "13000000056100060000000202000000FFFF00"},
      {"regex", Regex{"abc", "im"}, "0F0000000B610061626300696D0000"},
      {"timestamp", Timestamp{123456789, 42}, "100000001161002A00000015CD5B0700"},
      {"min key", MinKey{}, "08000000FF610000"},
      {"max key", MaxKey{}, "080000007F610000"},
      {"undefined", Undefined{}, "0800000006610000"},
      {"code", Code{"x"}, ""},
      {"code with scope", CodeWithScope{"abcd", MakeDocument({{"x", 1}})},
       "210000000F6100190000000500000061626364000C000000107800010000000000"},
      {"symbol", Symbol{"s"}, ""},
      {"db pointer", DBPointer{"b", Oid()}, "1A0000000C610002000000620056E1FC72E0C917E9C471416100"},
      // libbson's appenders take these texts NUL-terminated; a NUL byte inside must survive.
      {"code with NUL", Code{std::string("x\0y", 3)}, "100000000D6100040000007800790000"},
      {"code with scope with NUL", CodeWithScope{std::string("x\0y", 3), MakeDocument({{"x", 1}})},
       "200000000F61001800000004000000780079000C000000107800010000000000"},
      {"db pointer with NUL", DBPointer{std::string("b\0c", 3), Oid()},
       "1C0000000C6100040000006200630056E1FC72E0C917E9C471416100"},
      {"empty array", MakeArray(), "0D000000046100050000000000"},
      {"array", MakeArray({1, "x", MakeArray({nullptr})}), ""},
      {"document", MakeDocument({{"b", 1}, {"a", MakeDocument({{"_id", Oid()}})}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // BSON has no bare values at the top level, so the value under test travels as the member "a".
    Value document(MakeDocument({{"a", c.value}}));
    std::string bytes;
    ASSERT_EQ(EncodeDocument(document, &bytes), nullptr);
    if (*c.bson_hex != '\0') {
      EXPECT_EQ(Hex(bytes), c.bson_hex);
    }
    DocumentRef decoded;
    errors::Error err = Decode(bytes, &decoded);
    // The streamed message is evaluated only when the assertion fails, so a null err is never
    // dereferenced here.
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(Value(decoded), document);

    // libbson agrees that the bytes are a valid document.
    bson_t view;
    // The view borrows the storage of bytes without copying, so bytes must stay alive and
    // unchanged while it is used; it owns nothing that needs destroying.
    ASSERT_TRUE(
        bson_init_static(&view, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(bson_validate(&view, BSON_VALIDATE_NONE, nullptr));
  }
}

TEST(BsonConvertTest, OrderedDocumentsKeepTheirOrderAndDecodeUnordered) {
  // The keys are deliberately out of alphabetical order at both levels, so sorting anywhere on the
  // way would show.
  Value ordered(MakeOrdered({{"z", 1}, {"a", MakeOrdered({{"y", 2}, {"b", 3}})}}));
  std::string bytes;
  ASSERT_EQ(EncodeDocument(ordered, &bytes), nullptr);
  DocumentRef decoded;
  ASSERT_EQ(Decode(bytes, &decoded), nullptr);
  EXPECT_EQ(decoded->Keys(), (std::vector<std::string>{"z", "a"}));
  ASSERT_TRUE(decoded->Find("a")->IsDocument());
  EXPECT_EQ(decoded->Find("a")->AsDocument()->Keys(), (std::vector<std::string>{"y", "b"}));
}

TEST(BsonConvertTest, AppendsToLibbsonDocuments) {
  OwnedBson doc;
  BSON_APPEND_INT32(doc.get(), "first", 1);
  ASSERT_EQ(AppendValue(doc.get(), "second", MakeDocument({{"x", "y"}})), nullptr);
  ASSERT_EQ(AppendDocument(doc.get(), MakeOrdered({{"third", 3}})), nullptr);
  // A failing append leaves the document unchanged.
  const std::uint32_t length = doc->len;
  // The key with the NUL sits inside the nested document, so the length check that follows also
  // proves that no part of the outer element "bad" is left behind.
  EXPECT_NE(AppendValue(doc.get(), "bad", MakeDocument({{std::string("k\0", 2), 1}})), nullptr);
  EXPECT_EQ(doc->len, length);

  // libbson allocates this text, and bson_free must release it. The comparison is an EXPECT and
  // not an ASSERT so that the release is reached even on a mismatch.
  char* json = bson_as_relaxed_extended_json(doc.get(), nullptr);
  EXPECT_STREQ(json, R"({ "first" : 1, "second" : { "x" : "y" }, "third" : 3 })");
  bson_free(json);

  bson_iter_t iter;
  // The find leaves the iterator on "second". DecodeValue takes it as const and does not advance
  // it, so the bson_iter_next below lands on "third".
  ASSERT_TRUE(bson_iter_init_find(&iter, doc.get(), "second"));
  Value second;
  ASSERT_EQ(DecodeValue(&iter, &second), nullptr);
  EXPECT_EQ(second, Value(MakeDocument({{"x", "y"}})));
  ASSERT_TRUE(bson_iter_next(&iter));
  Value third;
  ASSERT_EQ(DecodeValue(&iter, &third), nullptr);
  EXPECT_EQ(third, Value(3));
}

TEST(BsonConvertTest, PipelineBecomesAnArrayDocument) {
  std::vector<OrderedDocument> stages{MakeOrdered({{"$match", MakeDocument({{"a", 1}})}}),
                                      MakeOrdered({{"$limit", std::int64_t{2}}})};
  OwnedBson doc;
  ASSERT_EQ(AppendPipeline(doc.get(), stages), nullptr);
  char* json = bson_as_relaxed_extended_json(doc.get(), nullptr);
  // Relaxed Extended JSON prints a 64-bit 2 as a plain number, so this text shows the order and
  // the array keys but not the integer width.
  EXPECT_STREQ(json, R"({ "0" : { "$match" : { "a" : 1 } }, "1" : { "$limit" : 2 } })");
  bson_free(json);
}

TEST(BsonConvertTest, RefusesValuesThatCannotBeEncoded) {
  DocumentRef cyclic = MakeDocument();
  cyclic->Set("self", cyclic);
  Value deep = 1;
  // The document around it is level 0, so these 201 arrays occupy levels 1 to 201 and the
  // innermost exceeds the limit of 200. The 200 arrays built below end exactly at level 200; the
  // scalar inside adds no level.
  for (int i = 0; i < kMaxBsonDepth + 1; ++i) deep = MakeArray({deep});
  Value shallow_enough = 1;
  for (int i = 0; i < kMaxBsonDepth; ++i) shallow_enough = MakeArray({shallow_enough});

  struct Case {
    const char* name;
    Value document;
    bool ok;
  };
  const Case cases[] = {
      {"NUL in key", MakeDocument({{std::string("a\0b", 3), 1}}), false},
      {"invalid UTF-8 key", MakeDocument({{"\xff", 1}}), false},
      {"invalid UTF-8 text", MakeDocument({{"a", "\xc3\x28"}}), false},
      {"NUL in regex", MakeDocument({{"a", Regex{std::string("a\0", 2), ""}}}), false},
      {"overlong NUL in text", MakeDocument({{"a", "\xc0\x80"}}), false},
      {"cycle", cyclic, false},
      {"too deep", MakeDocument({{"a", deep}}), false},
      {"deepest allowed", MakeDocument({{"a", shallow_enough}}), true},
      {"not a document", MakeArray({1}), false},
      {"scalar", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    errors::Error err = EncodeDocument(c.document, &bytes);
    // The message needs its own null test because a refusal that did not happen fails here with
    // err null.
    EXPECT_EQ(err == nullptr, c.ok) << (err ? err->Error() : "no error");
  }
  // The document holds a reference to itself, so its count would never reach zero; clearing the
  // entry breaks the cycle and lets it be freed.
  cyclic->Clear();
}

// libbson writes the options of a regular expression sorted, each once, and drops letters it does
// not know; the encoder refuses such a letter rather than lose it silently.
TEST(BsonConvertTest, RegexOptionsAreWrittenSortedAndOnce) {
  struct Case {
    const char* name;
    const char* options;
    const char* written;  // null: refused
  };
  const Case cases[] = {
      {"none", "", ""},
      {"sorted", "imx", "imx"},
      {"unsorted", "xmi", "imx"},
      {"repeated", "iim", "im"},
      {"every flag", "xusmli", "ilmsux"},
      {"unknown flag", "ig", nullptr},
      {"upper case", "I", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    errors::Error err = EncodeDocument(MakeDocument({{"r", Regex{"^a", c.options}}}), &bytes);
    if (c.written == nullptr) {
      EXPECT_NE(err, nullptr);
      continue;
    }
    ASSERT_EQ(err, nullptr) << err->Error();
    DocumentRef decoded;
    ASSERT_EQ(Decode(bytes, &decoded), nullptr);
    // The decoder hands the options over as stored, so the order seen here is the one the encoder
    // wrote.
    EXPECT_EQ(*decoded->Find("r"), Value(Regex{"^a", c.written}));
  }
}

// The bytes of {"a": {"a": ... {}}} with `levels` documents nested below the top document.
std::string NestedBytes(int levels) {
  auto put_u32 = [](std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  std::string bytes;
  // Each level adds its length, the type byte, the key "a" with its NUL and a terminator.
  for (int level = 0; level < levels; ++level) {
    // The innermost document takes 5 bytes and each one around it adds 8: with two levels the
    // lengths written are 21, 13 and 5.
    put_u32(bytes, static_cast<std::uint32_t>(5 + 8 * (levels - level)));
    // The literal is split because a hex escape takes as many digits as follow: "\x03a" would be
    // the single byte 0x3A. The explicit size 3 keeps the key's NUL.
    bytes += std::string(
        "\x03"
        "a\0",
        3);
  }
  put_u32(bytes, 5);
  // Terminators come last, one for the innermost document and one for each level around it.
  bytes.append(static_cast<std::size_t>(levels) + 1, '\0');
  return bytes;
}

TEST(BsonConvertTest, DecodingRejectsMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // In the row whose code lacks its NUL, the code's size is 1, which counts the terminator. The
  // code is thus empty and byte 41 stands where the NUL belongs.
  const Case cases[] = {
      {"empty", ""},
      {"invalid UTF-8 string", Unhex("0E00000002610002000000E90000")},
      {"overlong UTF-8 string", Unhex("0F00000002610003000000C0AF0000")},
      {"surrogate in string", Unhex("1000000002610004000000EDA0800000")},
      {"invalid UTF-8 key", Unhex("0C00000010FF0001000000"
                                  "00")},
      {"boolean 2", Unhex("090000000861000200")},
      {"unknown type", Unhex("080000001461000000")},
      {"overlong NUL in string", Unhex("0F00000002610003000000C0800000")},
      {"code with scope's code not NUL-terminated",
       Unhex("160000000F61000E0000000100000041050000000000")},
      // libbson's bson_validate stops looking after a code with scope; these are caught anyway.
      {"unknown type after code with scope",
       Unhex("1C0000000F6100120000000500000061626364000500000000300000")},
      {"boolean 2 after code with scope",
       Unhex("250000000F6100120000000500000061626364000500000000106200010000000863000200")},
      {"nested too deep", NestedBytes(kMaxBsonDepth + 1)},
      {"very deep nesting", NestedBytes(100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentRef out;
    errors::Error err = Decode(c.bytes, &out);
    EXPECT_NE(err, nullptr);
    // The decoder assigns its output only after the whole walk has succeeded, so the reference
    // must still be null.
    EXPECT_EQ(out, nullptr);
  }
  DocumentRef out;
  // The top document is level 0, so 200 levels below it are just accepted, the counterpart of the
  // refused 201 in the table.
  EXPECT_EQ(Decode(NestedBytes(kMaxBsonDepth), &out), nullptr);
}

// The MongoDB BSON corpus: every valid case decodes and encodes back to the same bytes, every
// decode-error case is refused.
class BsonCorpusTest : public ::testing::Test {
 protected:
  // The path is fixed at compile time by a macro that the build has to define as a string.
  static std::filesystem::path Dir() { return NIMBREL_BSON_CORPUS_DIR; }
};

TEST_F(BsonCorpusTest, ValidCasesRoundTripAndDecodeErrorsAreRefused) {
  if (!std::filesystem::is_directory(Dir())) GTEST_SKIP() << "no BSON corpus at " << Dir();
  int valid = 0;
  int refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    nlohmann::json suite = nlohmann::json::parse(in);
    // A file without this section yields an empty array, so the loop simply does not run.
    for (const auto& c : suite.value("valid", nlohmann::json::array())) {
      SCOPED_TRACE(entry.path().filename().string() + ": " + c["description"].get<std::string>());
      std::string canonical = c["canonical_bson"].get<std::string>();
      DocumentRef decoded;
      errors::Error err = Decode(Unhex(canonical), &decoded);
      ASSERT_EQ(err, nullptr) << err->Error();
      std::string encoded;
      ASSERT_EQ(EncodeDocument(decoded, &encoded), nullptr);
      // Hex writes upper case while the corpus may use either, hence the comparison without regard
      // to case.
      EXPECT_TRUE(strcasecmp(Hex(encoded).c_str(), canonical.c_str()) == 0)
          << Hex(encoded) << " != " << canonical;
      // Such bytes only have to decode; they are not compared with a new encoding. The contains
      // test must come first, since operator[] on a const json may not be given a missing key.
      if (c.contains("degenerate_bson")) {
        DocumentRef degenerate;
        EXPECT_EQ(Decode(Unhex(c["degenerate_bson"].get<std::string>()), &degenerate), nullptr);
      }
      // Decimal texts match the canonical Extended JSON.
      if (suite["bson_type"] == "0x13") {
        auto extjson = nlohmann::json::parse(c["canonical_extjson"].get<std::string>());
        const Value* d = decoded->Find("d");
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->Is<Decimal128>());
        EXPECT_EQ(d->As<Decimal128>().ToString(), extjson["d"]["$numberDecimal"]);
      }
      ++valid;
    }
    for (const auto& c : suite.value("decodeErrors", nlohmann::json::array())) {
      SCOPED_TRACE(entry.path().filename().string() + ": " + c["description"].get<std::string>());
      DocumentRef decoded;
      EXPECT_NE(Decode(Unhex(c["bson"].get<std::string>()), &decoded), nullptr);
      EXPECT_EQ(decoded, nullptr);
      ++refused;
    }
  }
  // Without these two checks, a directory with no usable cases would pass with nothing tested.
  EXPECT_GT(valid, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace svc::document
