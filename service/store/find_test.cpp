/*
 * Checks the query functions against a live database: a test inserts documents as JSON text, runs
 * FindPipeline, FindCount or FindFilter on them and compares the holder, the count or the error
 * text. Many holders start with stale or kept entries, so that a test can tell a replaced holder
 * from an untouched one. FindCountTest stores five documents before its tests run, and
 * FindFilterTest inherits them, so the expected numbers in both rest on that one set. The
 * CountOptions test needs no database.
 */
#include "service/store/find.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/store/collection_fixture.h"
#include "tests/support/test_database.h"

namespace svc::store {
namespace {

using testing::CollectionTest;
using testsupport::TestDatabase;

// A record as the services declare them: fields with stored keys.
struct Device {
  std::string ID;    // stored key _id
  std::string Name;  // stored key name
  bool operator==(const Device&) const = default;
};

// Reads the fields in order and stops at the first error, a null error being success. A missing or
// null name is no error but gives empty text, as the records "c" and "d" below show.
errors::Error DecodeBson(const bson_t& doc, Device& out) {
  if (errors::Error err = ReadText(doc, "_id", out.ID)) return err;
  return ReadText(doc, "name", out.Name);
}

void PrintTo(const Device& d, std::ostream* os) {
  *os << "Device{" << d.ID << ", " << d.Name << "}";
}

const contextx::Context kContext;

// A fixed order makes whole-vector comparisons possible: without a sort the server may return
// documents in any order.
Pipeline SortByID() {
  return {document::MakeOrdered({{"$sort", document::MakeOrdered({{"_id", 1}})}})};
}

class FindPipelineTest : public CollectionTest {};

TEST_F(FindPipelineTest, ReadsRecordsByTheirStoredKeys) {
  Insert({R"({"_id": "a", "name": "pump-7", "other": 5})",
          R"({"_id": {"$oid": "5f1a2b3c4d5e6f7a8b9c0d1e"}, "name": "x"})", R"({"_id": "c"})",
          R"({"_id": "d", "name": null})"});
  // Five old entries against four results: neither appending nor overwriting only the front would
  // give the expected vector.
  std::vector<Device> devices = {{"stale", "stale"},
                                 {"stale", "stale"},
                                 {"stale", "stale"},
                                 {"stale", "stale"},
                                 {"stale", "stale"}};
  ASSERT_EQ(FindPipeline(kContext, collection(), devices, SortByID()), nullptr);
  // The server sorts by type before value, strings ahead of ObjectIds, so the document inserted
  // second comes last, its identifier as 24 hex digits.
  EXPECT_EQ(devices,
            (std::vector<Device>{
                {"a", "pump-7"}, {"c", ""}, {"d", ""}, {"5f1a2b3c4d5e6f7a8b9c0d1e", "x"}}));
}

TEST_F(FindPipelineTest, DocumentsComeBackWithIdKeysAtEveryDepth) {
  // The top level stores both "_id" and "id"; the value of "_id" wins, so "a" is expected and
  // "old" is lost.
  Insert({R"({"_id": "a", "sub": {"_id": 1, "list": [{"_id": 2, "v": "w"}]}, "id": "old"})"});
  const document::Value want = document::MakeDocument(
      {{"id", "a"},
       {"sub",
        document::MakeDocument(
            {{"id", 1},
             {"list", document::MakeArray({document::MakeDocument({{"id", 2}, {"v", "w"}})})}})}});

  std::vector<document::DocumentRef> documents = {document::MakeDocument({{"stale", true}})};
  ASSERT_EQ(FindPipeline(kContext, collection(), documents, {}), nullptr);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(document::Value(documents[0]), want);

  std::vector<document::Value> values;
  ASSERT_EQ(FindPipeline(kContext, collection(), values, {}), nullptr);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], want);
}

TEST_F(FindPipelineTest, EmptyCollectionEmptiesTheHolder) {
  std::vector<Device> devices = {{"stale", "stale"}};
  ASSERT_EQ(FindPipeline(kContext, collection(), devices, {}), nullptr);
  EXPECT_TRUE(devices.empty());
}

TEST_F(FindPipelineTest, FailuresLeaveTheHolderAsItWas) {
  // Sorted by "_id", the good record "a" is decoded before "b" fails on its number, so the first
  // case shows that records already read do not reach the holder.
  Insert({R"({"_id": "a", "name": "ok"})", R"({"_id": "b", "name": 7})"});
  struct Case {
    const char* name;
    Pipeline pipeline;
    const char* error;
  } const cases[] = {
      {"a name stored as a number", SortByID(), "cannot read field \"name\": 32-bit integer"},
      {"a stage the server refuses",
       {document::MakeOrdered({{"$bogusStage", document::MakeOrdered({})}})},
       "$bogusStage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Device> devices = {{"kept", "kept"}};
    errors::Error err = FindPipeline(kContext, collection(), devices, c.pipeline);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Error().find(c.error), std::string::npos) << err->Error();
    EXPECT_EQ(devices, (std::vector<Device>{{"kept", "kept"}}));
  }
}

// A record whose decoding runs a hook first: lets a test act while a cursor is being read.
struct HookedDevice {
  std::string ID;
};
std::function<void()> decode_hook;
errors::Error DecodeBson(const bson_t& doc, HookedDevice& out) {
  // The hook is emptied before it is called, so it runs for one document only, however many
  // follow.
  if (decode_hook) std::exchange(decode_hook, nullptr)();
  return ReadText(doc, "_id", out.ID);
}

TEST_F(FindPipelineTest, ServerStoppingMidCursorGivesAnError) {
  // The test stops the server, which it may do only to one that the test run started itself.
  SKIP_UNLESS_SELF_STARTED_DATABASE();
  std::vector<std::string> documents;
  for (int i = 0; i < 1000; ++i)
    documents.push_back(R"({"_id": "k)" + std::to_string(10000 + i) + R"("})");
  Insert(documents);

  // The first batch holds 101 documents; the server is gone before the next one is asked for.
  decode_hook = [] { TestDatabase::Stop(); };
  std::vector<HookedDevice> read = {{"kept"}};
  errors::Error err = FindPipeline(kContext, collection(), read, {});
  // Cleared before the assertions, which may leave the test early: if no document was decoded, the
  // hook is still set and would stop the server in a later decoding.
  decode_hook = nullptr;
  ASSERT_NE(err, nullptr);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].ID, "kept");

  // The same client recovers once the server is back.
  TestDatabase::Start();
  errors::Result<std::int64_t> counted = FindCount(kContext, collection(), SortByID());
  ASSERT_TRUE(counted.ok()) << counted.error()->Error();
  EXPECT_EQ(*counted, 1000);
}

// Kind "x" is stored three times (a, b, d) and "y" twice (c, e); none of the documents has a name,
// so a Device read from them has an empty one.
class FindCountTest : public CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    Insert({R"({"_id": "a", "kind": "x"})", R"({"_id": "b", "kind": "x"})",
            R"({"_id": "c", "kind": "y"})", R"({"_id": "d", "kind": "x"})",
            R"({"_id": "e", "kind": "y"})"});
  }
};

Pipeline MatchKind(const char* kind) {
  return {document::MakeOrdered({{"$match", document::MakeDocument({{"kind", kind}})}})};
}

TEST_F(FindCountTest, CountsWhatThePipelineYields) {
  AggregateOptions hinted;
  hinted.Hint = "_id_";
  struct Case {
    const char* name;
    Pipeline pipeline;
    std::vector<AggregateOptions> options;
    std::int64_t want;
  } const cases[] = {
      {"empty pipeline: the estimated count", {}, {}, 5},
      {"matching some", MatchKind("x"), {}, 3},
      {"matching nothing", MatchKind("none"), {}, 0},
      {"with an index hint", MatchKind("y"), {hinted}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pipeline before = c.pipeline;
    errors::Result<std::int64_t> counted = FindCount(kContext, collection(), c.pipeline, c.options);
    ASSERT_TRUE(counted.ok()) << counted.error()->Error();
    EXPECT_EQ(*counted, c.want);
    EXPECT_EQ(c.pipeline.size(), before.size()) << "the count stage goes on a copy";
  }
}

// One client serves several threads at once, each operation on a driver client of its own.
TEST_F(FindCountTest, ThreadsShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, &failures] {
      for (int i = 0; i < 10; ++i) {
        errors::Result<std::int64_t> counted = FindCount(kContext, collection(), MatchKind("x"));
        std::vector<Device> devices;
        errors::Error err = FindPipeline(kContext, collection(), devices, MatchKind("y"));
        // Both queries must give their fixture numbers, 3 of "x" and 2 of "y", in each of the 4 x
        // 10 = 40 rounds. The count is looked at only after ok() holds.
        if (!counted.ok() || *counted != 3 || err != nullptr || devices.size() != 2) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(FindCountTest, ServerRefusalGivesTheError) {
  errors::Result<std::int64_t> counted =
      FindCount(kContext, collection(),
                {document::MakeOrdered({{"$bogusStage", document::MakeOrdered({})}})});
  ASSERT_FALSE(counted.ok());
  EXPECT_NE(counted.error()->Error().find("$bogusStage"), std::string::npos)
      << counted.error()->Error();
}

// Needs no collection: CountOptions decides from the stages alone. With no stages the condition
// holds trivially, while a $match takes the hint away even when it follows a $count.
TEST(CountOptionsTest, HintOnlyWhenEveryStageIsACount) {
  struct Case {
    const char* name;
    Pipeline pipeline;
    bool hinted;
  } const cases[] = {
      {"no stages", {}, true},
      {"only $count", {document::MakeOrdered({{"$count", "n"}})}, true},
      {"a $match", MatchKind("x"), false},
      {"$count then $match", {document::MakeOrdered({{"$count", "n"}}), MatchKind("x")[0]}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AggregateOptions> options = CountOptions(c.pipeline);
    if (c.hinted) {
      ASSERT_EQ(options.size(), 1u);
      EXPECT_EQ(options[0].Hint, "_id_");
    } else {
      EXPECT_TRUE(options.empty());
    }
  }
}

class FindFilterTest : public FindCountTest {};

QueryOption KindQuery(const char* kind) {
  QueryOption query;
  query.Filter = document::MakeDocument({{"kind", kind}});
  query.Sort = {{"_id", 1}};
  return query;
}

TEST_F(FindFilterTest, CountsFirstThenReadsThePage) {
  QueryOption query = KindQuery("x");
  // Three documents match but the page holds two: the count is of the whole match, 3, while the
  // holder gets "a" and "b" and not "d".
  query.Limit = 2;
  query.WithCount = true;
  std::vector<Device> devices;
  errors::Result<std::int64_t> found = FindFilter(kContext, collection(), devices, query);
  ASSERT_TRUE(found.ok()) << found.error()->Error();
  EXPECT_EQ(*found, 3);
  EXPECT_EQ(devices, (std::vector<Device>{{"a", ""}, {"b", ""}}));
  EXPECT_EQ(query.Col, "") << "the caller's record is not changed";
}

TEST_F(FindFilterTest, WithoutCountTheCountIsZero) {
  std::vector<document::DocumentRef> documents;
  // Two documents match and are read, yet the result is 0 because nobody asked for a count.
  errors::Result<std::int64_t> found =
      FindFilter(kContext, collection(), documents, KindQuery("y"));
  ASSERT_TRUE(found.ok()) << found.error()->Error();
  EXPECT_EQ(*found, 0);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(document::Value(documents[0]),
            document::Value(document::MakeDocument({{"id", "c"}, {"kind", "y"}})));
}

TEST_F(FindFilterTest, CountOnlyLeavesTheHolderUntouched) {
  QueryOption query = KindQuery("x");
  // WithoutBody alone is enough to get the count, with WithCount left at its default.
  query.WithoutBody = true;
  std::vector<Device> devices = {{"kept", "kept"}};
  errors::Result<std::int64_t> found = FindFilter(kContext, collection(), devices, query);
  ASSERT_TRUE(found.ok()) << found.error()->Error();
  EXPECT_EQ(*found, 3);
  EXPECT_EQ(devices, (std::vector<Device>{{"kept", "kept"}}));
}

TEST_F(FindFilterTest, CountOfNothingIsZero) {
  QueryOption query = KindQuery("none");
  query.WithCount = true;
  std::vector<Device> devices = {{"stale", "stale"}};
  errors::Result<std::int64_t> found = FindFilter(kContext, collection(), devices, query);
  ASSERT_TRUE(found.ok()) << found.error()->Error();
  EXPECT_EQ(*found, 0);
  // A count of 0 does not skip the holder: the stale entry must go.
  EXPECT_TRUE(devices.empty());
}

// The refresh task's query: a projection only, ObjectId identifiers read as hex text.
TEST_F(FindFilterTest, ProjectionOnlyReadsEveryDocument) {
  Insert({R"({"_id": {"$oid": "5f1a2b3c4d5e6f7a8b9c0d1e"}, "name": "pump-7", "kind": "z"})"});
  // No filter, no sort: the five fixture documents come back with the new one, 5 + 1 = 6, in an
  // order the test cannot rely on, hence the search below.
  QueryOption query;
  query.Project = document::MakeDocument({{"id", 1}, {"name", 1}});
  std::vector<Device> devices;
  errors::Result<std::int64_t> found = FindFilter(kContext, collection(), devices, query);
  ASSERT_TRUE(found.ok()) << found.error()->Error();
  EXPECT_EQ(*found, 0);
  ASSERT_EQ(devices.size(), 6u);
  EXPECT_NE(std::find(devices.begin(), devices.end(), Device{"5f1a2b3c4d5e6f7a8b9c0d1e", "pump-7"}),
            devices.end());
}

TEST_F(FindFilterTest, EmptyCollectionWithCount) {
  // Nothing here writes to this collection; counting and reading it must give 0 and an empty
  // holder, not an error.
  Collection empty = client_->Database(TestDatabase::DatabaseName()).Collection("never_written");
  QueryOption query;
  query.WithCount = true;
  std::vector<Device> devices = {{"stale", "stale"}};
  errors::Result<std::int64_t> found = FindFilter(kContext, empty, devices, query);
  ASSERT_TRUE(found.ok()) << found.error()->Error();
  EXPECT_EQ(*found, 0);
  EXPECT_TRUE(devices.empty());
}

TEST_F(FindFilterTest, ErrorsKeepTheirShape) {
  struct Case {
    const char* name;
    document::DocumentRef filter;
    bool with_count;
    // The prefix tells which step failed. The last two cases share one bad filter: with a count
    // wanted the counting meets it first, without one the reading does.
    std::string want_prefix;
  } const cases[] = {
      {"pipeline building", document::MakeDocument({{"$lookups", "not a list"}}), true,
       "$lookups的值数据格式不正确"},
      {"counting", document::MakeDocument({{"kind", document::MakeDocument({{"$bogus", 1}})}}),
       true, "query count err: "},
      {"reading", document::MakeDocument({{"kind", document::MakeDocument({{"$bogus", 1}})}}),
       false, "query data: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryOption query;
    query.Filter = c.filter;
    query.WithCount = c.with_count;
    std::vector<Device> devices = {{"kept", "kept"}};
    errors::Result<std::int64_t> found = FindFilter(kContext, collection(), devices, query);
    ASSERT_FALSE(found.ok());
    // rfind with start 0 can match only at the beginning, so 0 means the text starts with the
    // prefix.
    EXPECT_EQ(found.error()->Error().rfind(c.want_prefix, 0), 0u) << found.error()->Error();
    EXPECT_EQ(devices, (std::vector<Device>{{"kept", "kept"}}));
  }
}

}  // namespace
}  // namespace svc::store
