/*
 * Checks the two key walks with tables of small values and with separate tests for what tables
 * cannot show. A table case builds its input through a function, runs one walk and compares the
 * result by content. The other tests compare references, to tell a changed document from a copied
 * one, and feed in values that are extremely deep or contain themselves.
 */
#include "service/store/walk.h"

#include <gtest/gtest.h>

#include <functional>

namespace svc::store {
namespace {

// Spelled out instead of taken from the header's constant, so a change of the marker's text fails
// here. It is an ordinary string value, which is why one case below can pass the same text as
// data.
const document::Value kMarker("dropBadValueEmptyArray");

struct Case {
  const char* name;
  std::function<document::Value()> input;  // a fresh input per run: the walks change it in place
  document::Value expected;
};

TEST(RemoveEmptyOrNilArrayTest, PrunesAndConvertsKeys) {
  const Case cases[] = {
      {"$in empty",
       [] {
         // The document walked is itself the outermost value, so no parent is there to remove an
         // entry and the caller receives the marker.
         return document::MakeDocument({{"$in", document::MakeArray()}});
       },
       kMarker},
      {"$nin empty",
       [] {
         return document::MakeDocument({{"$nin", document::MakeArray()}});
       },
       kMarker},
      {"$in null",
       [] {
         // Null under $in counts like an empty array, unlike null under other keys.
         return document::MakeDocument({{"$in", nullptr}});
       },
       kMarker},
      {"$in with an element stays",
       [] {
         // The elements of a non-empty $in are not walked, so the "id" inside keeps its name.
         return document::MakeDocument({{"$in", document::MakeArray({document::MakeDocument({{"id", 1}})})}});
       },
       document::MakeDocument({{"$in", document::MakeArray({document::MakeDocument({{"id", 1}})})}})},
      {"$in holding a string stays",
       [] {
         return document::MakeDocument({{"$in", "x"}});
       },
       document::MakeDocument({{"$in", "x"}})},
      {"entry holding a dropped condition goes",
       [] {
         // The inner document turns into the marker, "a" is erased because of it, and "b" is all
         // that remains.
         return document::MakeDocument({{"a", document::MakeDocument({{"$in", document::MakeArray()}})}, {"b", 1}});
       },
       document::MakeDocument({{"b", 1}})},
      {"array drops documents emptied by the walk",
       [] {
         // Two steps: "a" is erased, leaving {}, and the array then leaves out that empty
         // document. The second element has nothing to prune.
         return document::MakeArray({document::MakeDocument({{"a", document::MakeDocument({{"$in", document::MakeArray()}})}}),
                           document::MakeDocument({{"b", 1}})});
       },
       document::MakeArray({document::MakeDocument({{"b", 1}})})},
      {"marker stays inside an array",
       [] {
         // Here the element itself becomes the marker. Arrays leave out empty documents, not
         // markers, so it stays.
         return document::MakeArray({document::MakeDocument({{"$in", document::MakeArray()}})});
       },
       document::MakeArray({kMarker})},
      {"array keeps null, strings, arrays and scalars",
       [] {
         // The empty array inside shows that arrays drop no element for being null or an empty
         // array.
         return document::MakeArray({nullptr, "s", document::MakeArray(), 1, document::MakeDocument({{"a", 1}})});
       },
       document::MakeArray({nullptr, "s", document::MakeArray(), 1, document::MakeDocument({{"a", 1}})})},
      {"$and empty goes",
       [] {
         return document::MakeDocument({{"$and", document::MakeArray()}});
       },
       document::MakeDocument()},
      {"plain key keeps an empty array",
       [] {
         // The counterpart of the $and case: without a leading "$" an empty array is real data and
         // stays.
         return document::MakeDocument({{"tags", document::MakeArray()}});
       },
       document::MakeDocument({{"tags", document::MakeArray()}})},
      {"$or of an empty document goes",
       [] {
         // The array loses its empty document first and is then empty itself, so the operator
         // entry goes too.
         return document::MakeDocument({{"$or", document::MakeArray({document::MakeDocument()})}});
       },
       document::MakeDocument()},
      {"string equal to the marker makes its entry go",
       [] {
         return document::MakeDocument({{"a", "dropBadValueEmptyArray"}, {"b", 1}});
       },
       document::MakeDocument({{"b", 1}})},
      {"id",
       [] {
         return document::MakeDocument({{"id", 1}});
       },
       document::MakeDocument({{"_id", 1}})},
      {"userId",
       [] {
         return document::MakeDocument({{"userId", 1}});
       },
       document::MakeDocument({{"user._id", 1}})},
      {"Id alone",
       [] {
         return document::MakeDocument({{"Id", 1}});
       },
       document::MakeDocument({{"._id", 1}})},
      {"lower-case id endings stay",
       [] {
         // "uid" ends in a lower-case "id" and the rule compares case, so it is not split.
         return document::MakeDocument({{"uid", 1}, {"_id", 2}});
       },
       document::MakeDocument({{"uid", 1}, {"_id", 2}})},
      {"top-level exceptions do not apply nested",
       [] {
         // Both keys follow the general rule at this level: "requestId" loses "Id" and gains
         // "._id".
         return document::MakeDocument({{"requestId", 1}, {"flowId", 2}});
       },
       document::MakeDocument({{"request._id", 1}, {"flow._id", 2}})},
      {"converted entry wins",
       [] {
         return document::MakeDocument({{"id", 1}, {"_id", 2}});
       },
       document::MakeDocument({{"_id", 1}})},
      {"converted entry wins whatever the order",
       [] {
         // Now "_id" is visited first and keeps 2, until "id" is renamed over it and brings 1.
         // Together with the case above this shows that the result does not depend on key order.
         return document::MakeDocument({{"_id", 2}, {"id", 1}});
       },
       document::MakeDocument({{"_id", 1}})},
      {"nested in logical operators",
       [] {
         // The second alternative empties itself and is left out, the first has its key converted,
         // and $or stays because one element remains.
         return document::MakeDocument(
             {{"$or", document::MakeArray({document::MakeDocument({{"userId", 1}}),
                                 document::MakeDocument({{"x", document::MakeDocument({{"$in", document::MakeArray()}})}})})}});
       },
       document::MakeDocument({{"$or", document::MakeArray({document::MakeDocument({{"user._id", 1}})})}})},
      {"ordered document passes unchanged",
       [] {
         // The ordered document holds both an "id" key and an empty $in; either would change if
         // the walk entered it.
         return document::MakeDocument(
             {{"a", document::MakeOrdered({{"id", 1}, {"b", document::MakeDocument({{"$in", document::MakeArray()}})}})}});
       },
       document::MakeDocument(
           {{"a", document::MakeOrdered({{"id", 1}, {"b", document::MakeDocument({{"$in", document::MakeArray()}})}})}})},
      {"scalars pass unchanged", [] { return document::Value(5); }, document::Value(5)},
      {"null passes unchanged", [] { return document::Value(); }, document::Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemoveEmptyOrNilArray(c.input()), c.expected);
  }
}

TEST(RemoveEmptyOrNilArrayTest, DocumentsChangeInPlaceArraysAreNew) {
  document::DocumentRef first =
      document::MakeDocument({{"a", document::MakeDocument({{"$in", document::MakeArray()}})}});
  document::DocumentRef second = document::MakeDocument({{"userId", 1}});
  document::ArrayRef given = document::MakeArray({first, second});
  document::Value result = RemoveEmptyOrNilArray(given);

  ASSERT_TRUE(result.IsArray());
  // Compares references, not contents: the result must be another array object.
  EXPECT_NE(result.AsArray(), given);
  EXPECT_EQ(given->size(), 2u);  // the array given keeps its elements
  EXPECT_TRUE(first->empty());   // ... which were changed in place
  EXPECT_EQ(document::Value(second), document::Value(document::MakeDocument({{"user._id", 1}})));
  // "first" was emptied by the walk and therefore left out, so the new array holds "second" alone.
  ASSERT_EQ(result.AsArray()->size(), 1u);
  EXPECT_EQ(result.AsArray()->front().AsDocument(), second);  // same document, not a copy

  document::DocumentRef doc = document::MakeDocument({{"id", 1}});
  document::Value same = RemoveEmptyOrNilArray(doc);
  EXPECT_EQ(same.AsDocument(), doc);
}

// An "$in" entry that stops the walk leaves the entries after it as they were.
TEST(RemoveEmptyOrNilArrayTest, DropMarkerStopsTheWalk) {
  // The $in entry sits in the middle on purpose: "userId" before it is already converted when the
  // walk stops, "groupId" after it is not.
  document::DocumentRef doc =
      document::MakeDocument({{"userId", 1}, {"$in", document::MakeArray()}, {"groupId", 2}});
  EXPECT_EQ(RemoveEmptyOrNilArray(doc), kMarker);
  EXPECT_EQ(document::Value(doc),
            document::Value(document::MakeDocument(
                {{"user._id", 1}, {"$in", document::MakeArray()}, {"groupId", 2}})));
}

TEST(RemoveEmptyOrNilArrayTest, DeepAndCyclicValuesDoNotOverflow) {
  document::Value deep = document::MakeDocument({{"userId", 1}});
  // Wraps the document 100000 times, far beyond kMaxWalkDepth. The walk goes in as far as the
  // limit and returns the rest unchanged, so recursion does not grow with the input.
  for (int i = 0; i < 100000; ++i) deep = document::MakeDocument({{"a", deep}});
  document::Value result = RemoveEmptyOrNilArray(deep);
  EXPECT_EQ(result.AsDocument(), deep.AsDocument());

  document::DocumentRef cyclic = document::MakeDocument({{"id", 1}});
  // The document now holds a reference to itself, so only the depth limit ends the walk.
  cyclic->Set("self", cyclic);
  (void)RemoveEmptyOrNilArray(cyclic);
  EXPECT_TRUE(cyclic->Contains("_id"));
  // Breaks the reference cycle; otherwise the document would keep itself alive after the test.
  cyclic->Clear();

  // Release the deep chain without a deep recursion of destructors.
  while (deep.IsDocument()) {
    // Find points into the document, so the inner value is copied before Clear destroys the entry.
    // Holding it in "next" lets each level be freed on its own. The innermost document has no "a",
    // which yields null and ends the loop.
    const document::Value* inner = deep.AsDocument()->Find("a");
    document::Value next = inner != nullptr ? *inner : document::Value();
    deep.AsDocument()->Clear();
    deep = next;
  }
}

TEST(ConvertKeyUnderlineIDTest, RenamesIdKeysInPlace) {
  const Case cases[] = {
      {"nested documents",
       [] {
         return document::MakeDocument(
             {{"_id", 1}, {"name", "x"}, {"sub", document::MakeDocument({{"_id", 2}})}});
       },
       document::MakeDocument(
           {{"id", 1}, {"name", "x"}, {"sub", document::MakeDocument({{"id", 2}})}})},
      {"array of documents",
       [] {
         return document::MakeArray({document::MakeDocument({{"_id", 1}})});
       },
       document::MakeArray({document::MakeDocument({{"id", 1}})})},
      {"_id wins over id",
       [] {
         // The rename replaces the "id" entry, so 2 is lost and the stored identifier wins.
         return document::MakeDocument({{"_id", 1}, {"id", 2}});
       },
       document::MakeDocument({{"id", 1}})},
      {"_id wins over an earlier id",
       [] {
         return document::MakeDocument({{"id", 2}, {"_id", 1}});
       },
       document::MakeDocument({{"id", 1}})},
      {"value of _id converted too",
       [] {
         // The value is walked before its own key is renamed, so both levels change.
         return document::MakeDocument({{"_id", document::MakeDocument({{"_id", 1}})}});
       },
       document::MakeDocument({{"id", document::MakeDocument({{"id", 1}})}})},
      {"ordered documents untouched",
       [] {
         return document::MakeArray({document::MakeOrdered({{"_id", 1}})});
       },
       document::MakeArray({document::MakeOrdered({{"_id", 1}})})},
      {"scalar", [] { return document::Value("_id"); }, document::Value("_id")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because it is checked again after the walk: it shares the document with
    // the result and must show the same change.
    document::Value input = c.input();
    document::Value result = ConvertKeyUnderlineID(input);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(input, c.expected);  // changed in place
  }
}

TEST(ConvertKeyUnderlineIDTest, ReturnsTheSameReferences) {
  document::DocumentRef doc = document::MakeDocument({{"_id", 1}});
  document::ArrayRef list = document::MakeArray({doc});
  document::Value result = ConvertKeyUnderlineID(list);
  // Unlike RemoveEmptyOrNilArray, this walk returns the very array it was given.
  EXPECT_EQ(result.AsArray(), list);
  EXPECT_EQ(list->front().AsDocument(), doc);
  EXPECT_TRUE(doc->Contains("id"));
}

TEST(ConvertKeyUnderlineIDTest, CyclicValuesDoNotOverflow) {
  document::DocumentRef cyclic = document::MakeDocument({{"_id", 1}});
  // The walk meets the same document again at each level; after the first rename there is no "_id"
  // left to change.
  cyclic->Set("self", cyclic);
  (void)ConvertKeyUnderlineID(cyclic);
  EXPECT_TRUE(cyclic->Contains("id"));
  cyclic->Clear();
}

}  // namespace
}  // namespace svc::store
