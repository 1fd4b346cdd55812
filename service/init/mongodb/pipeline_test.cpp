/*
 * Runs tables of query options through QueryOptionToPipeline and compares the data pipeline, the
 * count pipeline and the error text with expected values. A table row builds its query on demand,
 * and RunCase translates it, checks the result and then lets the row inspect the same query,
 * because the translation also edits the Filter and GroupFields maps it is given. Actual and
 * expected pipelines pass through one conversion to Value, so a mismatch prints readably and an
 * absent pipeline stays distinct from an empty one. CountPipelineIsACopy works without the table
 * because it modifies a result instead of only comparing it.
 */
#include "service/init/mongodb/pipeline.h"

#include <gtest/gtest.h>

#include <functional>

namespace svc::mongodb {
namespace {

// A pipeline as one comparable, printable value (null when absent).
Value AsValue(const std::optional<Pipeline>& pipeline) {
  // Null and an empty array are different expectations: kNone demands that no pipeline was made,
  // while Stages({}) demands one with no stages.
  if (!pipeline) return Value();
  auto stages = std::make_shared<Array>();
  for (const OrderedDocument& stage : *pipeline) stages->push_back(stage);
  return Value(stages);
}

// Pipeline(stages) is present even for an empty list, so this yields an array and never null.
Value Stages(std::initializer_list<OrderedDocument> stages) { return AsValue(Pipeline(stages)); }

OrderedDocument Stage(std::string op, Value value) { return MakeOrdered({{std::move(op), value}}); }
// Takes a single field because the translation gives every plain filter key a $match of its own; a
// filter on id and userId is expected as two Match stages, not one with two keys.
OrderedDocument Match(std::string field, Value value) {
  return Stage("$match", MakeDocument({{std::move(field), value}}));
}
// Accepts any Value, so a null lookup spec can be expected as well as a document.
OrderedDocument Lookup(Value lookup) { return Stage("$lookup", lookup); }
OrderedDocument Skip(std::int64_t n) { return Stage("$skip", n); }
OrderedDocument Limit(std::int64_t n) { return Stage("$limit", n); }
// The sort document is built ordered, since MongoDB gives earlier sort keys precedence over later
// ones.
OrderedDocument SortBy(std::string field, std::int64_t direction) {
  return Stage("$sort", MakeOrdered({{std::move(field), direction}}));
}

const Value kNone;

// One row of a test table. The query is made by a function so that it is created just before its
// translation, and the row's expectations are plain values that can be written inline.
struct Case {
  const char* name;
  std::function<QueryOption()> build;
  Value pipeline;
  // Stays kNone for rows that do not set WithCount, for a ready pipeline and for rows that expect
  // an error.
  Value count_pipeline;
  std::string error;                                // empty: success expected
  std::function<void(const QueryOption&)> after{};  // checks of the caller's maps afterwards
};

// The query is a local that outlives the translation, so the final hook sees whatever was changed
// in its maps.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  QueryOption query = c.build();
  PipelineResult result = QueryOptionToPipeline(query);
  if (c.error.empty()) {
    // The streamed message is evaluated only when the expectation fails, that is when err is not
    // null, so the dereference is not reached on success.
    EXPECT_EQ(result.err, nullptr) << result.err->Error();
  } else {
    // ASSERT_NE leaves RunCase on failure, which protects the dereference below; the caller's loop
    // still goes on to the next row.
    ASSERT_NE(result.err, nullptr);
    EXPECT_EQ(result.err->Error(), c.error);
  }
  // Compared for failing rows too: an error must come with neither pipeline, not with a partly
  // built one.
  EXPECT_EQ(AsValue(result.pipeline), c.pipeline);
  EXPECT_EQ(AsValue(result.count_pipeline), c.count_pipeline);
  if (c.after) c.after(query);
}

TEST(QueryOptionToPipelineTest, WorkedExamples) {
  const Case cases[] = {
      {"projection only (name refresh)",
       [] {
         // There is no Filter here, so $project is the only stage. Its keys are passed on as
         // written: "id" is not renamed to "_id" as it would be in a filter.
         QueryOption q;
         q.Project = MakeDocument({{"id", 1}, {"name", 1}});
         return q;
       },
       Stages({Stage("$project", MakeDocument({{"id", 1}, {"name", 1}}))}), kNone, ""},
      {"filter with paging and count",
       [] {
         // Three rules meet here: "id" becomes "_id", "userId" becomes "user._id", and the empty
         // document under "tags" is dropped. The count pipeline keeps the two matches but not the
         // sort, skip or limit, so it covers the whole filtered set and not just one page of 10.
         QueryOption q;
         q.Filter = MakeDocument({{"id", "X"}, {"userId", "Y"}, {"tags", MakeDocument()}});
         q.Sort = {{"_name", 1}};
         q.Skip = 0;
         q.Limit = 10;
         q.WithCount = true;
         return q;
       },
       Stages({Match("_id", "X"), Match("user._id", "Y"), SortBy("_name", 1), Skip(0), Limit(10)}),
       Stages({Match("_id", "X"), Match("user._id", "Y")}), "",
       [](const QueryOption& q) {
         // Pruning reaches the caller's filter, which loses "tags", but renaming does not: its
         // keys are still "id" and "userId".
         EXPECT_EQ(Value(q.Filter), Value(MakeDocument({{"id", "X"}, {"userId", "Y"}})));
       }},
      {"grouping",
       [] {
         // GroupBy becomes the _id of the $group stage, with the GroupFields entries beside it.
         // The projection that follows is derived from the GroupFields names, each set to 1, so
         // {"total": {"$sum": 1}} gives {"total": 1}.
         QueryOption q;
         q.Filter = MakeDocument({{"type", "X"}});
         q.GroupBy = MakeDocument({{"type", "$type"}});
         q.GroupFields = MakeDocument({{"total", MakeDocument({{"$sum", 1}})}});
         return q;
       },
       Stages({Match("type", "X"),
               Stage("$group", MakeDocument({{"_id", MakeDocument({{"type", "$type"}})},
                                             {"total", MakeDocument({{"$sum", 1}})}})),
               Stage("$project", MakeDocument({{"total", 1}}))}),
       kNone, "",
       [](const QueryOption& q) {
         Value group = MakeDocument(
             {{"_id", MakeDocument({{"type", "$type"}})}, {"total", MakeDocument({{"$sum", 1}})}});
         // Grouping is passed on through the filter's "$lookups" list, which is created when
         // missing. The projection element stands before the group element there, although $group
         // runs first in the pipeline.
         EXPECT_EQ(*q.Filter->Find("$lookups"),
                   Value(MakeArray({MakeDocument({{"$project", MakeDocument({{"total", 1}})}}),
                                    MakeDocument({{"$group", group}})})));
         EXPECT_EQ(Value(q.GroupFields), group);  // GroupFields is the group document itself
       }},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(QueryOptionToPipelineTest, FilterStages) {
  // The default collection is one where "flowId" is renamed; only the flow_job row passes another.
  auto with_filter = [](DocumentRef filter, std::string collection = "node") {
    // Captures by copy because the returned function runs after with_filter's parameters are gone.
    return [filter, collection] {
      QueryOption q;
      q.Filter = filter;
      q.Col = collection;
      return q;
    };
  };
  // A key ending in "Id" has that ending replaced by "._id": "flowId" gives "flow._id", and "Id"
  // alone gives "._id" with nothing before the dot. "requestId" and "value.bpmnProcessId" are
  // exempt at the top level only, so "requestId" inside $or does become "request._id". An empty
  // $in is treated by depth: inside $or its element is removed, and an $or left empty goes too,
  // while at the top level the field is matched against a marker string. A plain empty array is
  // kept as a value, unlike an empty document.
  const Case cases[] = {
      {"ready pipeline wins",
       [] {
         // A pipeline supplied by the caller replaces everything else: the filter adds no $match
         // and WithCount yields no count pipeline.
         QueryOption q;
         q.Pipeline = std::make_shared<Pipeline>(Pipeline{Limit(1)});
         q.Filter = MakeDocument({{"a", 1}});
         q.WithCount = true;
         return q;
       },
       Stages({Limit(1)}), kNone, ""},
      {"empty array value is matched", with_filter(MakeDocument({{"tags", MakeArray()}})),
       Stages({Match("tags", MakeArray())}), kNone, ""},
      {"Id alone", with_filter(MakeDocument({{"Id", 1}})), Stages({Match("._id", 1)}), kNone, ""},
      {"top-level exceptions",
       with_filter(MakeDocument({{"requestId", 1}, {"value.bpmnProcessId", 2}, {"flowId", 3}})),
       Stages({Match("requestId", 1), Match("value.bpmnProcessId", 2), Match("flow._id", 3)}),
       kNone, ""},
      {"flowId stays on flow_job", with_filter(MakeDocument({{"flowId", 3}}), "flow_job"),
       Stages({Match("flowId", 3)}), kNone, ""},
      {"exceptions do not hold nested",
       with_filter(MakeDocument({{"$or", MakeArray({MakeDocument({{"userId", 1}}),
                                                    MakeDocument({{"requestId", 2}})})}})),
       Stages({Match("$or", MakeArray({MakeDocument({{"user._id", 1}}),
                                       MakeDocument({{"request._id", 2}})}))}),
       kNone, ""},
      {"empty $or", with_filter(MakeDocument({{"$or", MakeArray()}})), Stages({}), kNone, ""},
      {"$or emptied by pruning",
       with_filter(MakeDocument(
           {{"$or",
             MakeArray({MakeDocument({{"field", MakeDocument({{"$in", MakeArray()}})}})})}})),
       Stages({}), kNone, ""},
      {"top-level empty $in matches the marker",
       with_filter(MakeDocument({{"a", MakeDocument({{"$in", MakeArray()}})},
                                 {"b", MakeDocument({{"$nin", MakeArray()}})}})),
       Stages({Match("a", "dropBadValueEmptyArray"), Match("b", "dropBadValueEmptyArray")}), kNone,
       ""},
      {"$lookup key",
       with_filter(MakeDocument({{"$lookup", MakeDocument({{"from", "x"}})}, {"a", 1}})),
       Stages({Lookup(MakeDocument({{"from", "x"}})), Match("a", 1)}), kNone, ""},
      {"$unwinds not an array gives nothing", with_filter(MakeDocument({{"$unwinds", "$a"}})),
       Stages({}), kNone, ""},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(QueryOptionToPipelineTest, PagingCountAndUnwind) {
  const Case cases[] = {
      {"unwinds go last, count holds neither",
       [] {
         // The $unwind stages keep their array order and follow even the projection. The count
         // pipeline omits them, so it counts documents before unwinding multiplies them.
         QueryOption q;
         q.Filter = MakeDocument({{"$unwinds", MakeArray({"$a", "$b"})}, {"x", 1}});
         q.Project = MakeDocument({{"x", 1}});
         // "b" precedes "a" on purpose of the check: the given order must survive, not an
         // alphabetical one.
         q.Sort = {{"b", 1}, {"a", -1}};
         q.WithCount = true;
         return q;
       },
       Stages({Match("x", 1),
               Stage("$sort", MakeOrdered({{"b", std::int64_t{1}}, {"a", std::int64_t{-1}}})),
               Stage("$project", MakeDocument({{"x", 1}})), Stage("$unwind", "$a"),
               Stage("$unwind", "$b")}),
       Stages({Match("x", 1)}), ""},
      {"limit 0 and skip 0 kept, negative dropped",
       [] {
         // Zero is a real value here and produces a stage. The skip comes out before the limit
         // even though the limit is set first.
         QueryOption q;
         q.Limit = 0;
         q.Skip = 0;
         return q;
       },
       Stages({Skip(0), Limit(0)}), kNone, ""},
      {"negative limit and skip, empty sort",
       [] {
         // Negative values and an empty sort add no stage, yet the pipeline itself is still
         // present.
         QueryOption q;
         q.Limit = -1;
         q.Skip = -1;
         return q;
       },
       Stages({}), kNone, ""},
      {"count only",
       [] {
         // Without a body there is no data pipeline, and the count pipeline changes its content:
         // it now carries the sort, skip and limit that it omits otherwise. The lookup, its
         // projection element and Project are all left out.
         QueryOption q;
         q.Filter = MakeDocument(
             {{"a", 1},
              {"$lookups", MakeArray({MakeDocument({{"from", "y"}}),
                                      MakeDocument({{"$project", MakeDocument({{"p", 1}})}})})}});
         q.Project = MakeDocument({{"x", 1}});
         q.Sort = {{"a", 1}};
         q.Skip = 5;
         q.Limit = 2;
         q.WithCount = true;
         q.WithoutBody = true;
         return q;
       },
       kNone, Stages({Match("a", 1), SortBy("a", 1), Skip(5), Limit(2)}), ""},
  };
  for (const Case& c : cases) RunCase(c);
}

// Both pipelines start with the same $match, so this guards against them sharing storage: a caller
// may append its own $count stage to one without altering the other.
TEST(QueryOptionToPipelineTest, CountPipelineIsACopy) {
  QueryOption q;
  q.Filter = MakeDocument({{"a", 1}});
  q.Limit = 3;
  q.WithCount = true;
  PipelineResult result = QueryOptionToPipeline(q);
  // Both optionals must be filled before the lines below dereference them.
  ASSERT_TRUE(result.count_pipeline && result.pipeline);
  result.count_pipeline->push_back(Stage("$count", "count"));
  EXPECT_EQ(AsValue(result.pipeline), Stages({Match("a", 1), Limit(3)}));
}

TEST(QueryOptionToPipelineTest, GroupingAndLookupList) {
  const Value group = MakeDocument({{"_id", "$k"}});
  const Value spec_a = MakeDocument({{"from", "a"}});
  const Value spec_b = MakeDocument({{"from", "b"}});
  const Case cases[] = {
      {"group fields without filter",
       [] {
         // With no Filter there is nowhere to put a group element, so only the derived projection
         // appears. The next row differs by having an empty Filter, and that is enough to get the
         // $group.
         QueryOption q;
         q.GroupFields = MakeDocument({{"n", MakeDocument({{"$sum", 1}})}});
         return q;
       },
       Stages({Stage("$project", MakeDocument({{"n", 1}}))}), kNone, ""},
      {"group fields holding id",
       [] {
         // "id" is removed from the group document, and so from the caller's GroupFields, but the
         // projection still lists it. The group's _id is null because there is no GroupBy.
         QueryOption q;
         q.Filter = MakeDocument();
         q.GroupFields = MakeDocument({{"id", "$x"}, {"n", MakeDocument({{"$sum", 1}})}});
         return q;
       },
       Stages({Stage("$group", MakeDocument({{"_id", nullptr}, {"n", MakeDocument({{"$sum", 1}})}})),
               Stage("$project", MakeDocument({{"id", 1}, {"n", 1}}))}),
       kNone, "",
       [](const QueryOption& q) { EXPECT_FALSE(q.GroupFields->Contains("id")); }},
      {"group by alone",
       [] {
         // Without GroupFields no projection is derived. The empty "$lookups" array is filled with
         // the group element.
         QueryOption q;
         q.Filter = MakeDocument({{"$lookups", MakeArray()}});
         q.GroupBy = MakeDocument({{"k", "$k"}});
         return q;
       },
       Stages({Stage("$group", MakeDocument({{"_id", MakeDocument({{"k", "$k"}})}}))}), kNone, "",
       [](const QueryOption& q) {
         EXPECT_EQ(*q.Filter->Find("$lookups"),
                   Value(MakeArray({MakeDocument(
                       {{"$group", MakeDocument({{"_id", MakeDocument({{"k", "$k"}})}})}})})));
       }},
      {"lookups around the group element",
       [&] {
         // For the list [a, group, b] the group runs first, then the lookups after it (b), then
         // sort, skip and limit, and finally the lookups of the whole list (a, b). That is why b
         // is expected twice.
         QueryOption q;
         q.Filter = MakeDocument(
             {{"$lookups", MakeArray({spec_a, MakeDocument({{"$group", group}}), spec_b})}});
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
         // The null runs once, right after the group; unlike b in the row above, it is not
         // repeated in the pass over the whole list.
         QueryOption q;
         q.Filter =
             MakeDocument({{"$lookups", MakeArray({MakeDocument({{"$group", group}}), nullptr})}});
         return q;
       },
       Stages({Stage("$group", group), Lookup(nullptr)}), kNone, ""},
      {"group fields go into the first element's projection",
       [&] {
         // The list becomes [projection, group, a]: "n" is merged into the existing projection,
         // and the group element goes in right behind it. Since a now follows the group it is
         // looked up twice, and the projection runs last.
         QueryOption q;
         q.Filter = MakeDocument(
             {{"$lookups",
               MakeArray({MakeDocument({{"$project", MakeDocument({{"p", 1}})}}), spec_a})}});
         q.GroupFields = MakeDocument({{"n", MakeDocument({{"$sum", 1}})}});
         return q;
       },
       Stages({Stage("$group", MakeDocument({{"n", MakeDocument({{"$sum", 1}})}, {"_id", nullptr}})),
               Lookup(spec_a), Lookup(spec_a),
               Stage("$project", MakeDocument({{"p", 1}, {"n", 1}}))}),
       kNone, ""},
      {"group element first when the first element has no projection",
       [&] {
         // With no projection in front, the group element goes to the head of the list, giving
         // [group, a], so a again appears twice.
         QueryOption q;
         q.Filter = MakeDocument({{"$lookups", MakeArray({spec_a})}});
         q.GroupBy = MakeDocument({{"k", "$k"}});
         return q;
       },
       Stages({Stage("$group", MakeDocument({{"_id", MakeDocument({{"k", "$k"}})}})),
               Lookup(spec_a), Lookup(spec_a)}),
       kNone, ""},
      {"two projection elements: the later one, with Project added",
       [] {
         // The later projection element replaces the earlier one, so "a" is lost, and Project is
         // merged into the survivor as {"b": 1, "c": 0}.
         QueryOption q;
         q.Filter = MakeDocument(
             {{"$lookups", MakeArray({MakeDocument({{"$project", MakeDocument({{"a", 1}})}}),
                                      MakeDocument({{"$project", MakeDocument({{"b", 1}})}})})}});
         q.Project = MakeDocument({{"c", 0}});
         return q;
       },
       Stages({Stage("$project", MakeDocument({{"b", 1}, {"c", 0}}))}), kNone, ""},
      {"lookups holding a document with grouping is replaced",
       [] {
         // With grouping, a "$lookups" that is not an array is overwritten by the new list;
         // without grouping, the same kind of value is an error, as the Errors test shows.
         QueryOption q;
         q.Filter = MakeDocument({{"$lookups", MakeDocument({{"from", "x"}})}});
         q.GroupBy = MakeDocument({{"k", "$k"}});
         return q;
       },
       Stages({Stage("$group", MakeDocument({{"_id", MakeDocument({{"k", "$k"}})}}))}), kNone,
       ""},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(QueryOptionToPipelineTest, ForeignLookups) {
  const Value foreign = MakeDocument({{"from", "f"}});
  // Both flags are optional because absent is a third state with its own expected result.
  auto build = [&](std::optional<bool> has_foreign_key, std::optional<bool> sort_first) {
    // Copies the flags and the lookup list's content, since the flags are parameters that end with
    // the outer call.
    return [=] {
      QueryOption q;
      q.Filter = MakeDocument({{"a", 1}});
      q.QueryLookupList = MakeArray({foreign});
      q.HasForeignKey = has_foreign_key;
      q.SortFirst = sort_first;
      return q;
    };
  };
  // The foreign lookup is added only when HasForeignKey is true; false and absent both drop it.
  // SortFirst then decides its place: only an explicit false puts it ahead of the $match.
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
         // "tags" is gone from the caller's filter even though the translation fails, so pruning
         // happens before "$lookups" is checked. The empty document under "$lookups" is itself not
         // pruned and does reach that check.
         QueryOption q;
         q.Filter = MakeDocument({{"tags", MakeDocument()}, {"$lookups", MakeDocument()}});
         q.WithCount = true;
         return q;
       },
       kNone, kNone, "$lookups的值数据格式不正确",
       [](const QueryOption& q) { EXPECT_FALSE(q.Filter->Contains("tags")); }},
      {"lookups null",
       [] {
         // An explicit null is an error, whereas a filter without the key is accepted.
         QueryOption q;
         q.Filter = MakeDocument({{"$lookups", nullptr}});
         return q;
       },
       kNone, kNone, "$lookups的值数据格式不正确"},
      {"first element not a document with grouping",
       [] {
         // Grouping has to look for a projection in the first element, which a string cannot hold.
         QueryOption q;
         q.Filter = MakeDocument({{"$lookups", MakeArray({"x"})}});
         q.GroupBy = MakeDocument({{"k", "$k"}});
         return q;
       },
       kNone, kNone, "$lookups的值数据格式不正确"},
      {"projection element not a document",
       [] {
         // The element is a document, but the value under its "$project" is not, which has an
         // error text of its own.
         QueryOption q;
         q.Filter = MakeDocument({{"$lookups", MakeArray({MakeDocument({{"$project", "x"}})})}});
         q.WithCount = true;
         return q;
       },
       kNone, kNone, "$lookups的关联查询时内部project格式错误，不是Map"},
      {"projection element null",
       [] {
         QueryOption q;
         q.Filter =
             MakeDocument({{"$lookups", MakeArray({MakeDocument({{"$project", nullptr}})})}});
         return q;
       },
       kNone, kNone, "$lookups的关联查询时内部project格式错误，不是Map"},
  };
  for (const Case& c : cases) RunCase(c);
}

}  // namespace
}  // namespace svc::mongodb
