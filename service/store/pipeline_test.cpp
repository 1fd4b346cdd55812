/*
 * Checks QueryOptionToPipeline by comparing whole pipelines, without a server. The tests are
 * mostly tables of Case rows: build makes a QueryOption, RunCase converts it and compares both
 * pipelines or the error text, and an optional check then looks at the caller's documents, which
 * conversion edits in place. Expected stages are written with small helpers, and both sides become
 * one document::Value through AsValue, so the order of stages counts and a mismatch can be
 * printed. One test works outside the table, because it changes the result after conversion.
 */
#include "service/store/pipeline.h"

#include <gtest/gtest.h>

#include <functional>

namespace svc::store {
namespace {

// A pipeline as one comparable, printable value (null when absent).
document::Value AsValue(const std::optional<Pipeline>& pipeline) {
  // An absent pipeline becomes null while an empty one becomes an empty array, so Stages({}) and
  // kNone are different expectations.
  if (!pipeline) return document::Value();
  auto stages = std::make_shared<document::Array>();
  for (const document::OrderedDocument& stage : *pipeline) stages->push_back(stage);
  return document::Value(stages);
}

// Goes through AsValue so that the expected value is built in the same way as the actual one.
document::Value Stages(std::initializer_list<document::OrderedDocument> stages) {
  return AsValue(Pipeline(stages));
}

// Ordered, like the stages the conversion makes.
document::OrderedDocument Stage(std::string op, document::Value value) {
  return document::MakeOrdered({{std::move(op), value}});
}
// Holds a single field because the conversion makes one "$match" for each filter key; two
// conditions are expected as two Match stages in the filter's visiting order.
document::OrderedDocument Match(std::string field, document::Value value) {
  return Stage("$match", document::MakeDocument({{std::move(field), value}}));
}
document::OrderedDocument Lookup(document::Value lookup) { return Stage("$lookup", lookup); }
document::OrderedDocument Skip(std::int64_t n) { return Stage("$skip", n); }
document::OrderedDocument Limit(std::int64_t n) { return Stage("$limit", n); }
// Covers one sort field; a sort by several fields is written out with MakeOrdered, where their
// order matters.
document::OrderedDocument SortBy(std::string field, std::int64_t direction) {
  return Stage("$sort", document::MakeOrdered({{std::move(field), direction}}));
}

// What AsValue gives for an absent pipeline.
const document::Value kNone;

// One row of a table. When error is set, RunCase does not look at the two pipelines, so error rows
// put kNone there.
struct Case {
  const char* name;
  std::function<QueryOption()> build;
  document::Value pipeline;
  document::Value count_pipeline;
  std::string error;                                // empty: success expected
  std::function<void(const QueryOption&)> after{};  // checks of the caller's maps afterwards
};

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  QueryOption query = c.build();
  // The option is passed as a copy, but the copy refers to the same documents, so query shows
  // afterwards what the conversion changed.
  errors::Result<Pipelines> result = QueryOptionToPipeline(query);
  if (c.error.empty()) {
    // A failing ASSERT leaves RunCase only: this row's later checks are skipped and the table goes
    // on with the next row.
    ASSERT_TRUE(result.ok()) << result.error()->Error();
    EXPECT_EQ(AsValue(result->data), c.pipeline);
    EXPECT_EQ(AsValue(result->count), c.count_pipeline);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error()->Error(), c.error);
  }
  // Also runs after an expected error, since changes made before the failure stay in the caller's
  // documents.
  if (c.after) c.after(query);
}

TEST(QueryOptionToPipelineTest, WorkedExamples) {
  const Case cases[] = {
      {"projection only (name refresh)",
       [] {
         QueryOption q;
         // "id" is not turned into "_id" here: key conversion applies to the filter, not to
         // Project.
         q.Project = document::MakeDocument({{"id", 1}, {"name", 1}});
         return q;
       },
       Stages({Stage("$project", document::MakeDocument({{"id", 1}, {"name", 1}}))}), kNone, ""},
      {"filter with paging and count",
       [] {
         QueryOption q;
         // Covers three outcomes: "id" becomes "_id", "userId" becomes "user._id", and the empty
         // "tags" document makes no stage.
         q.Filter = document::MakeDocument(
             {{"id", "X"}, {"userId", "Y"}, {"tags", document::MakeDocument()}});
         q.Sort = {{"_name", 1}};
         q.Skip = 0;
         q.Limit = 10;
         // The count pipeline ends after the two matches, so sorting, skipping and limiting do not
         // affect it.
         q.WithCount = true;
         return q;
       },
       Stages({Match("_id", "X"), Match("user._id", "Y"), SortBy("_name", 1), Skip(0), Limit(10)}),
       Stages({Match("_id", "X"), Match("user._id", "Y")}), "",
       [](const QueryOption& q) {
         // The converted names appear in the stages only. The caller's filter keeps "id" and
         // "userId" and has merely lost the empty "tags".
         EXPECT_EQ(document::Value(q.Filter),
                   document::Value(document::MakeDocument({{"id", "X"}, {"userId", "Y"}})));
       }},
      {"grouping",
       [] {
         QueryOption q;
         q.Filter = document::MakeDocument({{"type", "X"}});
         // GroupBy becomes the "_id" of the group document, while the names in GroupFields become
         // the projection, here {total: 1}.
         q.GroupBy = document::MakeDocument({{"type", "$type"}});
         q.GroupFields = document::MakeDocument({{"total", document::MakeDocument({{"$sum", 1}})}});
         return q;
       },
       Stages({Match("type", "X"),
               Stage("$group",
                     document::MakeDocument({{"_id", document::MakeDocument({{"type", "$type"}})},
                                             {"total", document::MakeDocument({{"$sum", 1}})}})),
               Stage("$project", document::MakeDocument({{"total", 1}}))}),
       kNone, "",
       [](const QueryOption& q) {
         document::Value group =
             document::MakeDocument({{"_id", document::MakeDocument({{"type", "$type"}})},
                                     {"total", document::MakeDocument({{"$sum", 1}})}});
         // The filter had no list, so a new one was written: the projection first, then the group
         // element.
         EXPECT_EQ(
             *q.Filter->Find("$lookups"),
             document::Value(document::MakeArray(
                 {document::MakeDocument({{"$project", document::MakeDocument({{"total", 1}})}}),
                  document::MakeDocument({{"$group", group}})})));
         EXPECT_EQ(document::Value(q.GroupFields),
                   group);  // GroupFields is the group document itself
       }},
  };
  for (const Case& c : cases) RunCase(c);
}

// Covers what a filter key turns into. An empty array as a value is still matched, but an empty
// "$or" gives no stage, and neither does {"$or": [{"field": {"$in": []}}]}, whose list is emptied
// by pruning. At the top level {"a": {"$in": []}} is not dropped: it becomes a match against the
// marker text. "requestId" keeps its name as a top-level key but becomes "request._id" inside
// "$or".
TEST(QueryOptionToPipelineTest, FilterStages) {
  // Makes the build function of a row from a filter alone. The default collection is one other
  // than "flow_job", so "flowId" is converted unless a row names that collection.
  auto with_filter = [](document::DocumentRef filter, std::string collection = "node") {
    // Captured by value, because the parameters of with_filter are gone by the time RunCase calls
    // the function.
    return [filter, collection] {
      QueryOption q;
      q.Filter = filter;
      q.Col = collection;
      return q;
    };
  };
  const Case cases[] = {
      {"ready pipeline wins",
       [] {
         QueryOption q;
         // A ready pipeline is returned alone: the filter adds no stage, and WithCount gives no
         // count pipeline.
         q.Pipeline = std::make_shared<Pipeline>(Pipeline{Limit(1)});
         q.Filter = document::MakeDocument({{"a", 1}});
         q.WithCount = true;
         return q;
       },
       Stages({Limit(1)}), kNone, ""},
      {"empty array value is matched",
       with_filter(document::MakeDocument({{"tags", document::MakeArray()}})),
       Stages({Match("tags", document::MakeArray())}), kNone, ""},
      {"Id alone", with_filter(document::MakeDocument({{"Id", 1}})), Stages({Match("._id", 1)}),
       kNone, ""},
      {"top-level exceptions",
       with_filter(
           document::MakeDocument({{"requestId", 1}, {"value.bpmnProcessId", 2}, {"flowId", 3}})),
       Stages({Match("requestId", 1), Match("value.bpmnProcessId", 2), Match("flow._id", 3)}),
       kNone, ""},
      {"flowId stays on flow_job", with_filter(document::MakeDocument({{"flowId", 3}}), "flow_job"),
       Stages({Match("flowId", 3)}), kNone, ""},
      {"exceptions do not hold nested",
       with_filter(document::MakeDocument(
           {{"$or", document::MakeArray({document::MakeDocument({{"userId", 1}}),
                                         document::MakeDocument({{"requestId", 2}})})}})),
       Stages({Match("$or", document::MakeArray({document::MakeDocument({{"user._id", 1}}),
                                                 document::MakeDocument({{"request._id", 2}})}))}),
       kNone, ""},
      {"empty $or", with_filter(document::MakeDocument({{"$or", document::MakeArray()}})),
       Stages({}), kNone, ""},
      {"$or emptied by pruning",
       with_filter(document::MakeDocument(
           {{"$or",
             document::MakeArray({document::MakeDocument(
                 {{"field", document::MakeDocument({{"$in", document::MakeArray()}})}})})}})),
       Stages({}), kNone, ""},
      {"top-level empty $in matches the marker",
       with_filter(document::MakeDocument(
           {{"a", document::MakeDocument({{"$in", document::MakeArray()}})},
            {"b", document::MakeDocument({{"$nin", document::MakeArray()}})}})),
       Stages({Match("a", "dropBadValueEmptyArray"), Match("b", "dropBadValueEmptyArray")}), kNone,
       ""},
      {"$lookup key",
       with_filter(document::MakeDocument(
           {{"$lookup", document::MakeDocument({{"from", "x"}})}, {"a", 1}})),
       Stages({Lookup(document::MakeDocument({{"from", "x"}})), Match("a", 1)}), kNone, ""},
      {"$unwinds not an array gives nothing",
       with_filter(document::MakeDocument({{"$unwinds", "$a"}})), Stages({}), kNone, ""},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(QueryOptionToPipelineTest, PagingCountAndUnwind) {
  const Case cases[] = {
      {"unwinds go last, count holds neither",
       [] {
         QueryOption q;
         // "$unwinds" is written before "x", yet its stages must come last, even after the
         // projection, and in the order of the list.
         q.Filter =
             document::MakeDocument({{"$unwinds", document::MakeArray({"$a", "$b"})}, {"x", 1}});
         q.Project = document::MakeDocument({{"x", 1}});
         // Two fields in an order that is not alphabetical, with both directions, so that a sorted
         // or unordered document would be noticed.
         q.Sort = {{"b", 1}, {"a", -1}};
         q.WithCount = true;
         return q;
       },
       Stages({Match("x", 1),
               Stage("$sort",
                     document::MakeOrdered({{"b", std::int64_t{1}}, {"a", std::int64_t{-1}}})),
               Stage("$project", document::MakeDocument({{"x", 1}})), Stage("$unwind", "$a"),
               Stage("$unwind", "$b")}),
       Stages({Match("x", 1)}), ""},
      {"limit 0 and skip 0 kept, negative dropped",
       [] {
         QueryOption q;
         // 0 counts as a given value, so both stages appear, and "$skip" comes first although
         // Limit is set first here.
         q.Limit = 0;
         q.Skip = 0;
         return q;
       },
       Stages({Skip(0), Limit(0)}), kNone, ""},
      {"negative limit and skip, empty sort",
       [] {
         QueryOption q;
         // Negative numbers act like absent ones and the empty Sort adds nothing. The data
         // pipeline is still present, only empty, hence Stages({}) and not kNone.
         q.Limit = -1;
         q.Skip = -1;
         return q;
       },
       Stages({}), kNone, ""},
      {"count only",
       [] {
         QueryOption q;
         // Neither the lookup of "y" nor a projection shows in the result, because a count-only
         // conversion returns before the lookup list is read for the part after the page.
         q.Filter = document::MakeDocument(
             {{"a", 1},
              {"$lookups",
               document::MakeArray(
                   {document::MakeDocument({{"from", "y"}}),
                    document::MakeDocument({{"$project", document::MakeDocument({{"p", 1}})}})})}});
         q.Project = document::MakeDocument({{"x", 1}});
         q.Sort = {{"a", 1}};
         q.Skip = 5;
         q.Limit = 2;
         q.WithCount = true;
         // Leaves the data pipeline absent and returns the working pipeline as the count, with its
         // sort, skip and limit stages; the copy WithCount asked for is not the one returned.
         q.WithoutBody = true;
         return q;
       },
       kNone, Stages({Match("a", 1), SortBy("a", 1), Skip(5), Limit(2)}), ""},
  };
  for (const Case& c : cases) RunCase(c);
}

// The two pipelines of one result must not share their list of stages, so that a stage can be
// added to one alone.
TEST(QueryOptionToPipelineTest, CountPipelineIsACopy) {
  QueryOption q;
  q.Filter = document::MakeDocument({{"a", 1}});
  q.Limit = 3;
  q.WithCount = true;
  errors::Result<Pipelines> result = QueryOptionToPipeline(q);
  ASSERT_TRUE(result.ok()) << result.error()->Error();
  // Both must be present before they are used below; WithCount gives the second one.
  ASSERT_TRUE(result->count && result->data);
  result->count->push_back(Stage("$count", "count"));
  // Data has its own "$limit" and must not have gained the "$count" added to the other pipeline.
  EXPECT_EQ(AsValue(result->data), Stages({Match("a", 1), Limit(3)}));
}

TEST(QueryOptionToPipelineTest, GroupingAndLookupList) {
  // These three documents are shared by several rows. The conversion only reads them, so one row
  // cannot disturb the next.
  const document::Value group = document::MakeDocument({{"_id", "$k"}});
  const document::Value spec_a = document::MakeDocument({{"from", "a"}});
  const document::Value spec_b = document::MakeDocument({{"from", "b"}});
  const Case cases[] = {
      {"group fields without filter",
       [] {
         QueryOption q;
         // Without a Filter there is nowhere to put the group element, so just the projection of
         // the group fields is left.
         q.GroupFields = document::MakeDocument({{"n", document::MakeDocument({{"$sum", 1}})}});
         return q;
       },
       Stages({Stage("$project", document::MakeDocument({{"n", 1}}))}), kNone, ""},
      {"group fields holding id",
       [] {
         QueryOption q;
         // An empty filter is enough to carry the group element.
         q.Filter = document::MakeDocument();
         // "id" is erased from the group document, and "_id" is null as no GroupBy is given. The
         // projection took its names before the erasure, so it still lists "id".
         q.GroupFields = document::MakeDocument({{"id", "$x"}, {"n", document::MakeDocument({{"$sum", 1}})}});
         return q;
       },
       Stages({Stage("$group", document::MakeDocument({{"_id", nullptr}, {"n", document::MakeDocument({{"$sum", 1}})}})),
               Stage("$project", document::MakeDocument({{"id", 1}, {"n", 1}}))}),
       kNone, "",
       [](const QueryOption& q) { EXPECT_FALSE(q.GroupFields->Contains("id")); }},
      {"group by alone",
       [] {
         QueryOption q;
         // An empty list receives the group element alone, and with no GroupFields there is
         // nothing to project.
         q.Filter = document::MakeDocument({{"$lookups", document::MakeArray()}});
         q.GroupBy = document::MakeDocument({{"k", "$k"}});
         return q;
       },
       Stages({Stage("$group", document::MakeDocument({{"_id", document::MakeDocument({{"k", "$k"}})}}))}), kNone, "",
       [](const QueryOption& q) {
         // The caller's filter now holds the list with the group element in it.
         EXPECT_EQ(*q.Filter->Find("$lookups"),
                   document::Value(document::MakeArray({document::MakeDocument(
                       {{"$group", document::MakeDocument({{"_id", document::MakeDocument({{"k", "$k"}})}})}})})));
       }},
      {"lookups around the group element",
       [&] {
         QueryOption q;
         // The list brings its own group element, so neither GroupBy nor GroupFields is needed.
         // Lookup b follows the group at once; after the page the list is walked again from its
         // start, which gives a and then b.
         q.Filter = document::MakeDocument(
             {{"$lookups", document::MakeArray({spec_a, document::MakeDocument({{"$group", group}}), spec_b})}});
         q.Sort = {{"s", 1}};
         q.Skip = 1;
         q.Limit = 2;
         return q;
       },
       Stages({Stage("$group", group), Lookup(spec_b), SortBy("s", 1), Skip(1), Limit(2),
               Lookup(spec_a), Lookup(spec_b)}),
       kNone, ""},
      {"null after the group element is looked up",
       [&] {
         QueryOption q;
         // The walk after the group element passes on whatever it finds, null included. The walk
         // after the page skips elements that are not documents, so the null is looked up once.
         q.Filter =
             document::MakeDocument({{"$lookups", document::MakeArray({document::MakeDocument({{"$group", group}}), nullptr})}});
         return q;
       },
       Stages({Stage("$group", group), Lookup(nullptr)}), kNone, ""},
      {"group fields go into the first element's projection",
       [&] {
         QueryOption q;
         // The list becomes [projection, group, a]. The projection stands before the group element
         // and so is not looked up, while a is looked up after the group and again after the page.
         q.Filter = document::MakeDocument(
             {{"$lookups",
               document::MakeArray({document::MakeDocument({{"$project", document::MakeDocument({{"p", 1}})}}), spec_a})}});
         // Given without GroupBy, so the expected group has a null "_id"; "n" joins "p" in the
         // projection.
         q.GroupFields = document::MakeDocument({{"n", document::MakeDocument({{"$sum", 1}})}});
         return q;
       },
       Stages({Stage("$group", document::MakeDocument({{"n", document::MakeDocument({{"$sum", 1}})}, {"_id", nullptr}})),
               Lookup(spec_a), Lookup(spec_a),
               Stage("$project", document::MakeDocument({{"p", 1}, {"n", 1}}))}),
       kNone, ""},
      {"group element first when the first element has no projection",
       [&] {
         QueryOption q;
         // The first element has no "$project", so the group element goes in front of it: [group,
         // a].
         q.Filter = document::MakeDocument({{"$lookups", document::MakeArray({spec_a})}});
         q.GroupBy = document::MakeDocument({{"k", "$k"}});
         return q;
       },
       Stages({Stage("$group", document::MakeDocument({{"_id", document::MakeDocument({{"k", "$k"}})}})),
               Lookup(spec_a), Lookup(spec_a)}),
       kNone, ""},
      {"two projection elements: the later one, with Project added",
       [] {
         QueryOption q;
         // The later projection replaces the earlier one, so "a" is missing from the result.
         q.Filter = document::MakeDocument(
             {{"$lookups", document::MakeArray({document::MakeDocument({{"$project", document::MakeDocument({{"a", 1}})}}),
                                      document::MakeDocument({{"$project", document::MakeDocument({{"b", 1}})}})})}});
         // Entries of Project are added with their own values, so the 0 is kept; group fields, in
         // contrast, are projected with 1.
         q.Project = document::MakeDocument({{"c", 0}});
         return q;
       },
       Stages({Stage("$project", document::MakeDocument({{"b", 1}, {"c", 0}}))}), kNone, ""},
      {"lookups holding a document with grouping is replaced",
       [] {
         QueryOption q;
         // With grouping, a "$lookups" that is not an array is overwritten by a new list, so this
         // is no error and {"from": "x"} disappears. Without grouping the same kind of value is
         // refused, as the Errors test shows.
         q.Filter = document::MakeDocument({{"$lookups", document::MakeDocument({{"from", "x"}})}});
         q.GroupBy = document::MakeDocument({{"k", "$k"}});
         return q;
       },
       Stages({Stage("$group", document::MakeDocument({{"_id", document::MakeDocument({{"k", "$k"}})}}))}), kNone,
       ""},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(QueryOptionToPipelineTest, ForeignLookups) {
  const document::Value foreign = document::MakeDocument({{"from", "f"}});
  // Makes the build function for one pair of flags; nullopt leaves a flag absent, which the rows
  // tell apart from false.
  auto build = [&](std::optional<bool> has_foreign_key, std::optional<bool> sort_first) {
    return [=] {
      QueryOption q;
      q.Filter = document::MakeDocument({{"a", 1}});
      q.QueryLookupList = document::MakeArray({foreign});
      // QueryLookupList is used only when this is true; false and absent both leave just the
      // filter's match.
      q.HasForeignKey = has_foreign_key;
      // Only an explicit false moves the lookups before the match; true and absent both leave them
      // after it.
      q.SortFirst = sort_first;
      return q;
    };
  };
  const Case cases[] = {
      {"sort first", build(true, true), Stages({Match("a", 1), Lookup(foreign)}), kNone, ""},
      {"lookups first", build(true, false), Stages({Lookup(foreign), Match("a", 1)}), kNone, ""},
      {"sort first absent: filter first", build(true, std::nullopt),
       Stages({Match("a", 1), Lookup(foreign)}), kNone, ""},
      {"no foreign key", build(false, true), Stages({Match("a", 1)}), kNone, ""},
      {"foreign key absent", build(std::nullopt, std::nullopt), Stages({Match("a", 1)}), kNone, ""},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(QueryOptionToPipelineTest, Errors) {
  const Case cases[] = {
      {"lookups not an array",
       [] {
         QueryOption q;
         // The list is checked after the filter entries have been turned into stages, so the empty
         // "tags" is already erased when the error comes back.
         q.Filter = document::MakeDocument(
             {{"tags", document::MakeDocument()}, {"$lookups", document::MakeDocument()}});
         q.WithCount = true;
         return q;
       },
       kNone, kNone, "$lookups的值数据格式不正确",
       [](const QueryOption& q) { EXPECT_FALSE(q.Filter->Contains("tags")); }},
      {"lookups null",
       [] {
         QueryOption q;
         // A key present with null is not a missing key, so it is refused like other values that
         // are not arrays.
         q.Filter = document::MakeDocument({{"$lookups", nullptr}});
         return q;
       },
       kNone, kNone, "$lookups的值数据格式不正确"},
      {"first element not a document with grouping",
       [] {
         QueryOption q;
         // Grouping has to look into the first element for a projection, and a string has none to
         // look into. GroupBy is what makes this fail: without it the string would be passed over.
         q.Filter = document::MakeDocument({{"$lookups", document::MakeArray({"x"})}});
         q.GroupBy = document::MakeDocument({{"k", "$k"}});
         return q;
       },
       kNone, kNone, "$lookups的值数据格式不正确"},
      {"projection element not a document",
       [] {
         QueryOption q;
         // This error arises after the page stages, when the count copy has already been made; the
         // caller still receives the error alone.
         q.Filter = document::MakeDocument(
             {{"$lookups", document::MakeArray({document::MakeDocument({{"$project", "x"}})})}});
         q.WithCount = true;
         return q;
       },
       kNone, kNone, "$lookups的关联查询时内部project格式错误，不是Map"},
      {"projection element null",
       [] {
         QueryOption q;
         // The null is found as the value of a present "$project" key, so it counts as a malformed
         // projection and not as an element without one.
         q.Filter = document::MakeDocument(
             {{"$lookups",
               document::MakeArray({document::MakeDocument({{"$project", nullptr}})})}});
         return q;
       },
       kNone, kNone, "$lookups的关联查询时内部project格式错误，不是Map"},
  };
  for (const Case& c : cases) RunCase(c);
}

}  // namespace
}  // namespace svc::store
