/*
 * Checks both walks against tables of small inputs and then against shared, deep and cyclic
 * values. Each table row builds its input through a function and compares the result with a
 * separately built expected value, while later tests hold references to the inputs so that they
 * can tell changes in place from copies. Tests that make a document contain itself clear it at the
 * end to break the cycle.
 */
#include "service/init/mongodb/walk.h"

#include <gtest/gtest.h>

#include <functional>

namespace svc::mongodb {
namespace {

// Spelled out as text, so a change of the marker's wording makes these tests fail.
const Value kMarker("dropBadValueEmptyArray");

struct Case {
  const char* name;
  std::function<Value()> input;  // a fresh input per run: the walks change it in place
  Value expected;
};

TEST(RemoveEmptyOrNilArrayTest, PrunesAndConvertsKeys) {
  const Case cases[] = {
      {"$in empty",
       [] {
         return MakeDocument({{"$in", MakeArray()}});
       },
       kMarker},
      {"$nin empty",
       [] {
         return MakeDocument({{"$nin", MakeArray()}});
       },
       kMarker},
      {"$in null",
       [] {
         return MakeDocument({{"$in", nullptr}});
       },
       kMarker},
      {"$in with an element stays",
       [] {
         // The operand of "$in" is not walked, so the inner "id" does not become "_id".
         return MakeDocument({{"$in", MakeArray({MakeDocument({{"id", 1}})})}});
       },
       MakeDocument({{"$in", MakeArray({MakeDocument({{"id", 1}})})}})},
      {"$in holding a string stays",
       [] {
         return MakeDocument({{"$in", "x"}});
       },
       MakeDocument({{"$in", "x"}})},
      {"entry holding a dropped condition goes",
       [] {
         return MakeDocument({{"a", MakeDocument({{"$in", MakeArray()}})}, {"b", 1}});
       },
       MakeDocument({{"b", 1}})},
      {"array drops documents emptied by the walk",
       [] {
         // The first element becomes {} once "a" is erased, and the array then leaves it out.
         return MakeArray({MakeDocument({{"a", MakeDocument({{"$in", MakeArray()}})}}),
                           MakeDocument({{"b", 1}})});
       },
       MakeArray({MakeDocument({{"b", 1}})})},
      {"marker stays inside an array",
       [] {
         // Here the marker comes straight from the element. It is a string and not an empty
         // document, so the array keeps it.
         return MakeArray({MakeDocument({{"$in", MakeArray()}})});
       },
       MakeArray({kMarker})},
      {"array keeps null, strings, arrays and scalars",
       [] {
         // The nested empty array stays because arrays drop empty documents, not empty arrays.
         return MakeArray({nullptr, "s", MakeArray(), 1, MakeDocument({{"a", 1}})});
       },
       MakeArray({nullptr, "s", MakeArray(), 1, MakeDocument({{"a", 1}})})},
      {"$and empty goes",
       [] {
         return MakeDocument({{"$and", MakeArray()}});
       },
       MakeDocument()},
      {"plain key keeps an empty array",
       [] {
         return MakeDocument({{"tags", MakeArray()}});
       },
       MakeDocument({{"tags", MakeArray()}})},
      {"$or of an empty document goes",
       [] {
         // Two steps: the array loses {} and becomes [], then the "$" key with an empty array is
         // erased.
         return MakeDocument({{"$or", MakeArray({MakeDocument()})}});
       },
       MakeDocument()},
      {"string equal to the marker makes its entry go",
       [] {
         return MakeDocument({{"a", "dropBadValueEmptyArray"}, {"b", 1}});
       },
       MakeDocument({{"b", 1}})},
      {"id",
       [] {
         return MakeDocument({{"id", 1}});
       },
       MakeDocument({{"_id", 1}})},
      {"userId",
       [] {
         return MakeDocument({{"userId", 1}});
       },
       MakeDocument({{"user._id", 1}})},
      {"Id alone",
       [] {
         // Cutting the two-letter ending leaves an empty stem, hence the leading dot.
         return MakeDocument({{"Id", 1}});
       },
       MakeDocument({{"._id", 1}})},
      {"lower-case id endings stay",
       [] {
         return MakeDocument({{"uid", 1}, {"_id", 2}});
       },
       MakeDocument({{"uid", 1}, {"_id", 2}})},
      {"top-level exceptions do not apply nested",
       [] {
         return MakeDocument({{"requestId", 1}, {"flowId", 2}});
       },
       MakeDocument({{"request._id", 1}, {"flow._id", 2}})},
      {"converted entry wins",
       [] {
         // "id" is renamed over "_id", and the "_id" later in the key list is then skipped.
         return MakeDocument({{"id", 1}, {"_id", 2}});
       },
       MakeDocument({{"_id", 1}})},
      {"converted entry wins whatever the order",
       [] {
         // "_id" is walked first and its 2 is then replaced by the rename of "id".
         return MakeDocument({{"_id", 2}, {"id", 1}});
       },
       MakeDocument({{"_id", 1}})},
      {"nested in logical operators",
       [] {
         // The second branch loses "x" and is left out as an empty document; one branch remains,
         // so "$or" stays.
         return MakeDocument(
             {{"$or", MakeArray({MakeDocument({{"userId", 1}}),
                                 MakeDocument({{"x", MakeDocument({{"$in", MakeArray()}})}})})}});
       },
       MakeDocument({{"$or", MakeArray({MakeDocument({{"user._id", 1}})})}})},
      {"ordered document passes unchanged",
       [] {
         // An ordered document is a different type from DocumentRef, so the walk returns it as it
         // is, with its "id" and empty "$in".
         return MakeDocument(
             {{"a", MakeOrdered({{"id", 1}, {"b", MakeDocument({{"$in", MakeArray()}})}})}});
       },
       MakeDocument(
           {{"a", MakeOrdered({{"id", 1}, {"b", MakeDocument({{"$in", MakeArray()}})}})}})},
      {"scalars pass unchanged", [] { return Value(5); }, Value(5)},
      {"null passes unchanged", [] { return Value(); }, Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemoveEmptyOrNilArray(c.input()), c.expected);
  }
}

TEST(RemoveEmptyOrNilArrayTest, DocumentsChangeInPlaceArraysAreNew) {
  DocumentRef first = MakeDocument({{"a", MakeDocument({{"$in", MakeArray()}})}});
  DocumentRef second = MakeDocument({{"userId", 1}});
  ArrayRef given = MakeArray({first, second});
  Value result = RemoveEmptyOrNilArray(given);

  ASSERT_TRUE(result.IsArray());
  EXPECT_NE(result.AsArray(), given);
  EXPECT_EQ(given->size(), 2u);  // the array given keeps its elements
  EXPECT_TRUE(first->empty());   // ... which were changed in place
  // Wrapped in Value to compare contents; comparing the bare references would test identity.
  EXPECT_EQ(Value(second), Value(MakeDocument({{"user._id", 1}})));
  // The walk emptied first and so left it out, which makes second the front element.
  ASSERT_EQ(result.AsArray()->size(), 1u);
  EXPECT_EQ(result.AsArray()->front().AsDocument(), second);  // same document, not a copy

  DocumentRef doc = MakeDocument({{"id", 1}});
  Value same = RemoveEmptyOrNilArray(doc);
  EXPECT_EQ(same.AsDocument(), doc);
}

// An "$in" entry that stops the walk leaves the entries after it as they were.
TEST(RemoveEmptyOrNilArrayTest, DropMarkerStopsTheWalk) {
  // "userId" comes before "$in" and keeps its new key: the walk undoes nothing when it stops.
  DocumentRef doc = MakeDocument({{"userId", 1}, {"$in", MakeArray()}, {"groupId", 2}});
  EXPECT_EQ(RemoveEmptyOrNilArray(doc), kMarker);
  EXPECT_EQ(Value(doc),
            Value(MakeDocument({{"user._id", 1}, {"$in", MakeArray()}, {"groupId", 2}})));
}

TEST(RemoveEmptyOrNilArrayTest, DeepAndCyclicValuesDoNotOverflow) {
  Value deep = MakeDocument({{"userId", 1}});
  // Each round wraps the previous value under "a", giving 100000 levels; the walk's depth limit is
  // what bounds the recursion.
  for (int i = 0; i < 100000; ++i) deep = MakeDocument({{"a", deep}});
  Value result = RemoveEmptyOrNilArray(deep);
  EXPECT_EQ(result.AsDocument(), deep.AsDocument());

  DocumentRef cyclic = MakeDocument({{"id", 1}});
  // The document now contains itself, so without a depth limit the walk would not end.
  cyclic->Set("self", cyclic);
  (void)RemoveEmptyOrNilArray(cyclic);
  EXPECT_TRUE(cyclic->Contains("_id"));
  // A document holding a reference to itself stays alive until that entry is removed.
  cyclic->Clear();

  // Release the deep chain without a deep recursion of destructors.
  while (deep.IsDocument()) {
    const Value* inner = deep.AsDocument()->Find("a");
    // Taken before Clear, which drops the outer document's hold on the inner one. The innermost
    // document has no "a", so next is null there and the loop ends.
    Value next = inner != nullptr ? *inner : Value();
    deep.AsDocument()->Clear();
    deep = next;
  }
}

TEST(ConvertKeyUnderlineIDTest, RenamesIdKeysInPlace) {
  const Case cases[] = {
      {"nested documents",
       [] {
         return MakeDocument({{"_id", 1}, {"name", "x"}, {"sub", MakeDocument({{"_id", 2}})}});
       },
       MakeDocument({{"id", 1}, {"name", "x"}, {"sub", MakeDocument({{"id", 2}})}})},
      {"array of documents",
       [] {
         return MakeArray({MakeDocument({{"_id", 1}})});
       },
       MakeArray({MakeDocument({{"id", 1}})})},
      {"_id wins over id",
       [] {
         return MakeDocument({{"_id", 1}, {"id", 2}});
       },
       MakeDocument({{"id", 1}})},
      {"_id wins over an earlier id",
       [] {
         return MakeDocument({{"id", 2}, {"_id", 1}});
       },
       MakeDocument({{"id", 1}})},
      {"value of _id converted too",
       [] {
         // Values are walked before the rename, so both levels change.
         return MakeDocument({{"_id", MakeDocument({{"_id", 1}})}});
       },
       MakeDocument({{"id", MakeDocument({{"id", 1}})}})},
      {"ordered documents untouched",
       [] {
         return MakeArray({MakeOrdered({{"_id", 1}})});
       },
       MakeArray({MakeOrdered({{"_id", 1}})})},
      {"scalar", [] { return Value("_id"); }, Value("_id")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value input = c.input();
    Value result = ConvertKeyUnderlineID(input);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(input, c.expected);  // changed in place
  }
}

TEST(ConvertKeyUnderlineIDTest, ReturnsTheSameReferences) {
  DocumentRef doc = MakeDocument({{"_id", 1}});
  ArrayRef list = MakeArray({doc});
  Value result = ConvertKeyUnderlineID(list);
  // Unlike RemoveEmptyOrNilArray, this walk returns the given array itself and builds no new one.
  EXPECT_EQ(result.AsArray(), list);
  EXPECT_EQ(list->front().AsDocument(), doc);
  EXPECT_TRUE(doc->Contains("id"));
}

TEST(ConvertKeyUnderlineIDTest, CyclicValuesDoNotOverflow) {
  DocumentRef cyclic = MakeDocument({{"_id", 1}});
  // "_id" is renamed before "self" is followed, so deeper visits find "id" and change nothing
  // more.
  cyclic->Set("self", cyclic);
  (void)ConvertKeyUnderlineID(cyclic);
  EXPECT_TRUE(cyclic->Contains("id"));
  cyclic->Clear();
}

}  // namespace
}  // namespace svc::mongodb
