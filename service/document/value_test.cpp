/*
 * Checks the document value's editing, sharing, equality, text forms and number conversions
 * through its public interface. The document tests watch both the visiting order and lookup by
 * key, since an edit can keep one right and break the other. One of them repeats the same edits on
 * a plain list, at sizes on both sides of the point where the hash index starts. The value tests
 * cover which kind a C++ argument becomes, what copies share, and how nested values compare and
 * print.
 */
#include "service/document/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace svc::document {
namespace {

TEST(DocumentTest, KeepsInsertionOrderAndPlaceOnReplace) {
  Document doc{{"b", 1}, {"a", 2}, {"c", 3}};
  doc.Set("a", "x");
  doc.Set("d", 4);
  EXPECT_EQ(doc.Keys(), (std::vector<std::string>{"b", "a", "c", "d"}));
  ASSERT_NE(doc.Find("a"), nullptr);
  EXPECT_EQ(*doc.Find("a"), Value("x"));
  EXPECT_EQ(doc.size(), 4u);
}

TEST(DocumentTest, EraseKeepsLookupsOfLaterKeys) {
  Document doc{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  // Removing an entry from the middle moves c and d forward, so the lookups below would fail if
  // positions were not adjusted. Setting b again later must append it, not bring back its old
  // place.
  EXPECT_TRUE(doc.Erase("b"));
  EXPECT_FALSE(doc.Erase("b"));
  EXPECT_EQ(doc.Keys(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(*doc.Find("c"), Value(3));
  EXPECT_EQ(*doc.Find("d"), Value(4));
  EXPECT_FALSE(doc.Contains("b"));
  doc.Set("b", 5);
  EXPECT_EQ(doc.Keys(), (std::vector<std::string>{"a", "c", "d", "b"}));
}

TEST(DocumentTest, RenameKeepsPlaceAndReplacesTarget) {
  Document doc{{"_id", 1}, {"name", "n"}, {"id", 2}};
  // The target id already exists behind the source. Its entry with value 2 must vanish, while the
  // renamed one keeps the first place and the value 1.
  EXPECT_TRUE(doc.Rename("_id", "id"));
  EXPECT_EQ(doc.Keys(), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(*doc.Find("id"), Value(1));
  EXPECT_EQ(*doc.Find("name"), Value("n"));
  EXPECT_FALSE(doc.Rename("missing", "x"));
  // Renaming a key to itself must succeed and leave the entry there, which the size check
  // confirms.
  EXPECT_TRUE(doc.Rename("name", "name"));
  EXPECT_EQ(doc.size(), 2u);
}

// Small documents are searched in order and larger ones through an index: the same edits must
// give the same entries on either side of the size where the index starts.
TEST(DocumentTest, EditsAgreeWithAListAtEverySize) {
  // At 4 and 15 the index is never built. At 16 the last insertion builds it and the edits then
  // shrink the document below that size; 17 and 40 also append to an existing index. Four is the
  // smallest size that works here, since the last key must differ from k0, k1 and k2.
  for (int size : {4, 15, 16, 17, 40}) {
    SCOPED_TRACE(size);
    Document doc;
    std::vector<std::pair<std::string, int>> model;
    for (int i = 0; i < size; ++i) {
      doc.Set("k" + std::to_string(i), i);
      model.emplace_back("k" + std::to_string(i), i);
    }
    // Returns the first match, which matters while the list briefly holds two entries named k0.
    const auto at = [&](const std::string& key) {
      return std::find_if(model.begin(), model.end(),
                          [&](const auto& e) { return e.first == key; });
    };
    doc.Set("k1", 100);  // replaced in place
    at("k1")->second = 100;
    EXPECT_TRUE(doc.Erase("k2"));
    model.erase(at("k2"));
    const std::string last = "k" + std::to_string(size - 1);
    EXPECT_TRUE(doc.Rename(last, "k0"));  // takes the place of last, k0 goes
    at(last)->first = "k0";
    // After the rename above, the list has k0 twice. The search finds the original at the front,
    // so that one is erased and the renamed entry stays in the place of last. For size 4 the list
    // ends as k1, k0, new.
    model.erase(at("k0"));
    doc.Set("new", -1);
    model.emplace_back("new", -1);

    ASSERT_EQ(doc.size(), model.size());
    std::size_t i = 0;
    // This pass compares order and content; the next one looks up each key, which catches an index
    // whose positions have drifted from the entries.
    for (const auto& [key, value] : doc) {
      EXPECT_EQ(key, model[i].first);
      EXPECT_EQ(value, Value(model[i].second));
      ++i;
    }
    for (const auto& [key, value] : model) {
      ASSERT_NE(doc.Find(key), nullptr) << key;
      EXPECT_EQ(*doc.Find(key), Value(value)) << key;
    }
    EXPECT_EQ(doc.Find("k2"), nullptr);
    EXPECT_EQ(doc.Find(last), nullptr);
  }
}

TEST(ValueTest, CopiesShareDocumentsAndArrays) {
  DocumentRef doc = MakeDocument({{"a", 1}});
  Value held(doc);
  Value copy = held;
  // AsDocument returns a const reference to the pointer, not to a const document, so the shared
  // document can be changed through it and doc sees the new key.
  copy.AsDocument()->Set("b", 2);
  EXPECT_TRUE(doc->Contains("b"));

  Value array(MakeArray({1}));
  Value array_copy = array;
  array_copy.AsArray()->push_back(2);
  EXPECT_EQ(array.AsArray()->size(), 2u);

  // An ordered document is a plain value.
  Value ordered(MakeOrdered({{"a", 1}}));
  Value ordered_copy = ordered;
  ordered_copy.AsOrderedDocument().emplace_back("b", 2);
  EXPECT_EQ(ordered.AsOrderedDocument().size(), 1u);
}

TEST(ValueTest, IntegersPickTheirWidth) {
  EXPECT_TRUE(Value(1).Is<std::int32_t>());
  EXPECT_TRUE(Value(std::int16_t{1}).Is<std::int32_t>());
  EXPECT_TRUE(Value(std::uint16_t{1}).Is<std::int32_t>());
  // A 32-bit unsigned value can exceed the int32 maximum of 2147483647, as 4000000000 below does,
  // so the whole type is widened to int64.
  EXPECT_TRUE(Value(1u).Is<std::int64_t>());
  // Holds where long has 64 bits; with a 32-bit long the constructor would choose int32.
  EXPECT_TRUE(Value(1L).Is<std::int64_t>());
  EXPECT_TRUE(Value(1LL).Is<std::int64_t>());
  EXPECT_EQ(Value(4000000000u).As<std::int64_t>(), 4000000000LL);
  EXPECT_TRUE(Value(true).Is<bool>());
  // A pointer converts to bool by a built-in conversion, so a plain bool constructor could attract
  // string literals; the one in Value accepts exactly bool.
  EXPECT_TRUE(Value("text").IsString());  // not a bool
  EXPECT_TRUE(Value(nullptr).IsNull());
  EXPECT_TRUE(Value(DocumentRef()).IsNull());
  EXPECT_TRUE(Value(ArrayRef()).IsNull());
}

TEST(ValueTest, DeepEquality) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  // NaN is unequal to itself under ==, so its case below passes through the explicit isnan test.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"unordered documents ignore order", MakeDocument({{"a", 1}, {"b", MakeArray({1, "x"})}}),
       MakeDocument({{"b", MakeArray({1, "x"})}, {"a", 1}}), true},
      {"ordered documents keep order", MakeOrdered({{"a", 1}, {"b", 2}}),
       MakeOrdered({{"b", 2}, {"a", 1}}), false},
      {"int32 is not int64", 1, std::int64_t{1}, false},
      {"int is not double", 1, 1.0, false},
      {"NaN equals NaN", nan, nan, true},
      {"nested difference", MakeDocument({{"a", MakeDocument({{"b", 1}})}}),
       MakeDocument({{"a", MakeDocument({{"b", 2}})}}), false},
      {"extra key", MakeDocument({{"a", 1}}), MakeDocument({{"a", 1}, {"b", 1}}), false},
      {"array order matters", MakeArray({1, 2}), MakeArray({2, 1}), false},
      {"document is not ordered document", MakeDocument({{"a", 1}}), MakeOrdered({{"a", 1}}),
       false},
      {"code with null scope equals empty scope", CodeWithScope{"f", nullptr},
       CodeWithScope{"f", MakeDocument()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked because the comparison treats its sides differently: it walks
    // the keys of the left document and looks them up in the right one, and the null scope may be
    // on either side.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(ObjectIdTest, HexRoundTrip) {
  // Upper and lower case are mixed on input, while Hex must give lower case back. The rejected
  // texts further down include one of 23 digits and one of 24 characters whose last is not a
  // hexadecimal digit.
  auto id = ObjectId::FromHex("56E1FC72e0c917e9c4714161");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Hex(), "56e1fc72e0c917e9c4714161");
  EXPECT_EQ(id->bytes[0], 0x56);
  EXPECT_FALSE(ObjectId::FromHex("56e1fc72e0c917e9c471416").has_value());
  EXPECT_FALSE(ObjectId::FromHex("56e1fc72e0c917e9c471416g").has_value());
  EXPECT_FALSE(ObjectId::FromHex("").has_value());
}

TEST(Decimal128Test, TextRoundTrip) {
  // Each text is already in the form libbson writes, so it must come back unchanged, including the
  // sign of -0 and the exponent of 1E-6176.
  for (const char* text : {"0", "-0", "1.23E+3", "NaN", "-Infinity", "1E-6176"}) {
    SCOPED_TRACE(text);
    auto d = Decimal128::FromString(text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->ToString(), text);
  }
  EXPECT_FALSE(Decimal128::FromString("abc").has_value());
}

TEST(ValueTest, DebugStringShowsKindsCompactly) {
  // The outer document is ordered and prints with a leading D, the inner one without. An int32
  // prints bare, while int64 and double name their kind, so a failure message shows why 1 and
  // Int64(1) differ.
  Value v = MakeOrdered(
      {{"$match",
        MakeDocument({{"a", MakeArray({1, std::int64_t{2}, "x\"y", nullptr, 1.5, true})}})}});
  EXPECT_EQ(DebugString(v),
            R"(D{"$match": {"a": [1, Int64(2), "x\"y", null, Double(1.5), true]}})");
  EXPECT_EQ(DebugString(*ObjectId::FromHex("56e1fc72e0c917e9c4714161")),
            "ObjectId(56e1fc72e0c917e9c4714161)");
}

TEST(ValueTest, DebugStringStopsOnCycles) {
  DocumentRef doc = MakeDocument();
  // The document now holds a reference to itself, so its count cannot reach zero by scope alone
  // and printing it would never end without the depth limit.
  doc->Set("self", doc);
  std::string text = DebugString(doc);
  EXPECT_NE(text.find("..."), std::string::npos);
  doc->Clear();  // break the cycle so the document is freed
}

TEST(ValueTest, DropMarker) {
  EXPECT_TRUE(Value("dropBadValueEmptyArray").IsDropMarker());
  // The marker must match as a whole; a longer string that starts with it is ordinary text.
  EXPECT_FALSE(Value("dropBadValueEmptyArrayX").IsDropMarker());
  EXPECT_FALSE(Value(1).IsDropMarker());
}

}  // namespace
}  // namespace svc::document
