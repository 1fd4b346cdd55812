#include "service/store/deadline.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/base/contextx/context.h"
#include "service/store/collection_fixture.h"
#include "service/store/find.h"
#include "service/store/update.h"
#include "tests/support/test_database.h"

namespace svc::store {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using testsupport::TestDatabase;

const std::string kExceeded = "context deadline exceeded";

TEST(MaxTimeMSTest, WholeMillisecondsLeftAtLeastOne) {
  const steady_clock::time_point now = steady_clock::now();
  struct Case {
    const char* name;
    std::optional<steady_clock::duration> left;  // the deadline minus now; nothing: none bound
    std::optional<std::int64_t> want;            // ignored when exceeded
    bool exceeded;
  } const cases[] = {
      {"no deadline", std::nullopt, std::nullopt, false},
      {"passed an hour ago", -hours(1), std::nullopt, true},
      {"passing right now", nanoseconds(0), std::nullopt, true},
      {"a nanosecond left", nanoseconds(1), 1, false},
      {"under a millisecond left", microseconds(999), 1, false},
      {"rounded down", microseconds(1999), 1, false},
      {"whole milliseconds", milliseconds(1500), 1500, false},
      {"an hour left", hours(1), 3600000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    contextx::Context ctx;
    if (c.left) ctx = contextx::WithDeadline(ctx, now + *c.left);
    errors::Result<std::optional<std::int64_t>> got = detail::MaxTimeMS(ctx, now);
    if (c.exceeded) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error()->Error(), kExceeded);
    } else {
      ASSERT_TRUE(got.ok()) << got.error()->Error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A record read and written by its stored keys.
struct Item {
  std::string ID;    // stored key _id
  std::string Kind;  // stored key kind
};

errors::Error DecodeBson(const bson_t& doc, Item& out) {
  if (errors::Error err = ReadText(doc, "_id", out.ID)) return err;
  return ReadText(doc, "kind", out.Kind);
}

// A record written by its stored keys.
struct Note {
  std::string Text;  // stored key note
};

errors::Error EncodeBson(const Note& record, bson_t* out) {
  return AppendText(out, "note", record.Text);
}

// The identifiers of items, comma-separated.
std::string IDs(const std::vector<Item>& items) {
  std::string out;
  for (const Item& item : items) out += (out.empty() ? "" : ",") + item.ID;
  return out;
}

const std::vector<Item> kKept = {{"kept", "kept"}};

// Checks that a failed read left its holder as it was, and passes the error on.
errors::Error KeptOnFailure(errors::Error err, const std::vector<Item>& holder) {
  if (err) {
    EXPECT_EQ(IDs(holder), IDs(kKept)) << "a failure leaves the holder as it was";
  }
  return err;
}

// One store operation on the collection of the fixture below; on success, what it gave back.
struct Operation {
  const char* name;
  std::function<errors::Result<std::string>(const contextx::Context&, const Collection&)> run;
  std::string want;                   // what it gives back on success
  std::vector<std::string> commands;  // the commands it sends, in order
  bool time_limited;                  // whether those commands carry the deadline as maxTimeMS
};

const Pipeline kSortByID = {
    document::MakeOrdered({{"$sort", document::MakeOrdered({{"_id", 1}})}})};
const Pipeline kKindX = {
    document::MakeOrdered({{"$match", document::MakeDocument({{"kind", "x"}})}})};

std::vector<Operation> Operations() {
  return {
      {"FindPipeline",
       [](const contextx::Context& ctx,
          const Collection& collection) -> errors::Result<std::string> {
         std::vector<Item> items = kKept;
         if (errors::Error err = FindPipeline(ctx, collection, items, kSortByID)) {
           return KeptOnFailure(err, items);
         }
         return IDs(items);
       },
       "a,b,c",
       {"aggregate"},
       true},
      {"FindCount of a pipeline",
       [](const contextx::Context& ctx,
          const Collection& collection) -> errors::Result<std::string> {
         errors::Result<std::int64_t> counted = FindCount(ctx, collection, kKindX);
         if (!counted) return counted.error();
         return std::to_string(*counted);
       },
       "2",
       {"aggregate"},
       true},
      {"FindCount of the whole collection (estimated)",
       [](const contextx::Context& ctx,
          const Collection& collection) -> errors::Result<std::string> {
         errors::Result<std::int64_t> counted = FindCount(ctx, collection, {});
         if (!counted) return counted.error();
         return std::to_string(*counted);
       },
       "3",
       {"count"},
       true},
      {"FindFilter with a count",
       [](const contextx::Context& ctx,
          const Collection& collection) -> errors::Result<std::string> {
         QueryOption query;
         query.Filter = document::MakeDocument({{"kind", "x"}});
         query.Sort = {{"_id", 1}};
         query.Limit = 1;
         query.WithCount = true;
         std::vector<Item> items = kKept;
         errors::Result<std::int64_t> found = FindFilter(ctx, collection, items, query);
         if (!found) return KeptOnFailure(found.error(), items);
         return std::to_string(*found) + ": " + IDs(items);
       },
       "2: a",
       {"aggregate", "aggregate"},
       true},
      {"UpdateByID of a document",
       [](const contextx::Context& ctx,
          const Collection& collection) -> errors::Result<std::string> {
         errors::Result<UpdateResult> updated =
             UpdateByID(ctx, collection, "a", document::MakeDocument({{"note", "n"}}));
         if (!updated) return updated.error();
         return "matched " + std::to_string(updated->MatchedCount);
       },
       "matched 1",
       {"update"},
       false},
      {"UpdateByID of a record",
       [](const contextx::Context& ctx,
          const Collection& collection) -> errors::Result<std::string> {
         errors::Result<UpdateResult> updated = UpdateByID(ctx, collection, "c", Note{"w"});
         if (!updated) return updated.error();
         return "matched " + std::to_string(updated->MatchedCount);
       },
       "matched 1",
       {"update"},
       false},
  };
}

// The commands a client sent, recorded by the driver's command monitoring.
class CommandLog {
 public:
  struct Command {
    std::string name;
    std::optional<std::int64_t> max_time_ms;
  };

  static void Started(const mongoc_apm_command_started_t* event) {
    auto* log = static_cast<CommandLog*>(mongoc_apm_command_started_get_context(event));
    Command command{mongoc_apm_command_started_get_command_name(event), std::nullopt};
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, mongoc_apm_command_started_get_command(event), "maxTimeMS") &&
        BSON_ITER_HOLDS_NUMBER(&iter)) {
      command.max_time_ms = bson_iter_as_int64(&iter);
    }
    std::lock_guard lock(log->mutex_);
    log->commands_.push_back(std::move(command));
  }

  // The commands recorded since the last call.
  std::vector<Command> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(commands_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Command> commands_;
};

class DeadlineTest : public testing::CollectionTest {
 protected:
  void SetUp() override {
    testing::CollectionTest::SetUp();
    Insert({R"({"_id": "a", "kind": "x"})", R"({"_id": "b", "kind": "x"})",
            R"({"_id": "c", "kind": "y"})"});
  }

  void TearDown() override {
    if (monitored_ != nullptr) monitored_->Disconnect();
    testing::CollectionTest::TearDown();
  }

  // A second client of the test server whose commands go to log_; the fixture's collection on it.
  Collection MonitoredCollection() {
    mongoc_uri_t* uri = mongoc_uri_new(TestDatabase::Uri().c_str());
    mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
    mongoc_uri_destroy(uri);
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(callbacks, &CommandLog::Started);
    mongoc_client_pool_set_apm_callbacks(pool, callbacks, &log_);
    mongoc_apm_callbacks_destroy(callbacks);
    monitored_ = Client::Adopt(pool);
    return monitored_->Database(collection().DatabaseName()).Collection(collection().Name());
  }

  CommandLog log_;
  std::shared_ptr<Client> monitored_;
};

TEST_F(DeadlineTest, PassedDeadlineFailsAtOnce) {
  const contextx::Context passed =
      contextx::WithDeadline(contextx::Context(), steady_clock::now() - milliseconds(1));
  const std::vector<std::string> stored = Stored();
  for (const Operation& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    errors::Result<std::string> got = operation.run(passed, collection());
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error()->Error(), kExceeded);
  }
  EXPECT_EQ(Stored(), stored) << "nothing was written";

  // Without touching the driver: on a disconnected client, borrowing a driver client would fail
  // with "client is disconnected" instead.
  cleanup_();
  for (const Operation& operation : Operations()) {
    SCOPED_TRACE(std::string(operation.name) + ", disconnected");
    errors::Result<std::string> got = operation.run(passed, collection());
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error()->Error(), kExceeded);
  }
}

TEST_F(DeadlineTest, WithTimeLeftOrWithoutDeadlineOperationsWork) {
  const contextx::Context contexts[] = {
      contextx::Context(),
      contextx::WithDeadline(contextx::Context(), steady_clock::now() + std::chrono::minutes(1)),
  };
  for (const contextx::Context& ctx : contexts) {
    SCOPED_TRACE(contextx::DeadlineOf(ctx) ? "a minute left" : "no deadline");
    for (const Operation& operation : Operations()) {
      SCOPED_TRACE(operation.name);
      errors::Result<std::string> got = operation.run(ctx, collection());
      ASSERT_TRUE(got.ok()) << got.error()->Error();
      EXPECT_EQ(*got, operation.want);
    }
  }
  EXPECT_EQ(Stored(), (std::vector<std::string>{R"({ "_id" : "a", "kind" : "x", "note" : "n" })",
                                                R"({ "_id" : "b", "kind" : "x" })",
                                                R"({ "_id" : "c", "kind" : "y", "note" : "w" })"}));
}

// The server is told how long it may work: the reads carry maxTimeMS (the milliseconds left), the
// updates never do, and nothing does without a deadline.
TEST_F(DeadlineTest, ReadsSendTheMillisecondsLeft) {
  const Collection monitored = MonitoredCollection();
  const milliseconds allowed(60000);
  for (const Operation& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    const contextx::Context ctx =
        contextx::WithDeadline(contextx::Context(), steady_clock::now() + allowed);
    log_.Take();
    errors::Result<std::string> got = operation.run(ctx, monitored);
    ASSERT_TRUE(got.ok()) << got.error()->Error();
    std::vector<CommandLog::Command> sent = log_.Take();
    std::vector<std::string> names;
    for (const CommandLog::Command& command : sent) {
      names.push_back(command.name);
      if (!operation.time_limited) {
        EXPECT_EQ(command.max_time_ms, std::nullopt) << command.name;
        continue;
      }
      ASSERT_TRUE(command.max_time_ms.has_value()) << command.name;
      EXPECT_LE(*command.max_time_ms, allowed.count()) << command.name;
      EXPECT_GT(*command.max_time_ms, allowed.count() - 10000) << command.name;
    }
    EXPECT_EQ(names, operation.commands);

    got = operation.run(contextx::Context(), monitored);
    ASSERT_TRUE(got.ok()) << got.error()->Error();
    for (const CommandLog::Command& command : log_.Take()) {
      EXPECT_EQ(command.max_time_ms, std::nullopt) << command.name << ", no deadline";
    }
  }
}

}  // namespace
}  // namespace svc::store
