/*
 * Runs the bulk pass against a live MongoDB test server and checks the counts it leaves when its
 * gate stops it part way. Set-up opens a client, the test inserts plain nodes and runs two passes
 * over them, and tear-down drops the database. The second pass starts from what the first one
 * stored, so their order matters.
 */
#include "internal/app/bll/b_bulk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/document/bson_convert.h"
#include "service/store/mongodb.h"
#include "tests/support/test_database.h"

namespace app::bll {
namespace {

using testsupport::TestDatabase;

// A database of the test server holding the collection "node", dropped afterwards.
class BulkPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc::config::Mongo settings;
    settings.Addr = TestDatabase::Uri();
    auto made = svc::store::NewMongoDB(settings);
    ASSERT_TRUE(made.ok()) << made.error()->Error();
    client_ = made->product;
    cleanup_ = made->cleanup;
  }
  void TearDown() override {
    svc::store::Lease lease;
    // Tear-down also runs after a failed set-up, when there is no client to lease from.
    if (client_ != nullptr && client_->Acquire(lease) == nullptr) {
      mongoc_database_t* db = mongoc_client_get_database(lease.get(), database_.c_str());
      mongoc_database_drop(db, nullptr);
      mongoc_database_destroy(db);
    }
    // The connection goes back before the clean-up takes down the client it was leased from.
    lease = svc::store::Lease();
    if (cleanup_) cleanup_();
  }

  void InsertNodes(int count) {
    svc::store::Lease lease;
    ASSERT_EQ(client_->Acquire(lease), nullptr);
    mongoc_collection_t* nodes =
        mongoc_client_get_collection(lease.get(), database_.c_str(), "node");
    for (int i = 1; i <= count; ++i) {
      const std::string id = "n" + std::to_string(i);
      const std::string name = "pump-" + std::to_string(i);
      const svc::document::OwnedBson doc(
          BCON_NEW("_id", BCON_UTF8(id.c_str()), "name", BCON_UTF8(name.c_str())));
      bson_error_t error{};
      EXPECT_TRUE(mongoc_collection_insert_one(nodes, doc.get(), nullptr, nullptr, &error))
          << error.message;
    }
    mongoc_collection_destroy(nodes);
  }

  const std::string database_ = TestDatabase::DatabaseName() + "_bulk_pass";
  std::shared_ptr<svc::store::Client> client_;
  svc::errors::Cleanup cleanup_;
};

// A pass that ends early reports what its earlier bulk writes did, as a serial pass does: the
// metrics count those names as written.
TEST_F(BulkPassTest, APassStoppedPartWayCountsWhatItWrote) {
  InsertNodes(6);
  int asked = 0;
  // Asked once per bulk write: the first call lets nodes 1 and 2 through, the second refuses the
  // write of nodes 3 and 4. Those were already read to fill the batch of 2, hence 4 read but 2
  // written.
  const WriteGate second_write_refused = [&asked]() -> svc::errors::Error {
    return ++asked >= 2 ? svc::errors::Plain("lease lost") : nullptr;
  };
  PassStats stats;
  svc::errors::Error err =
      UpdateNamesInBulk(*client_, database_, 2, kNameWidth, stats, second_write_refused);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "lease lost");
  EXPECT_EQ(stats.written, 2);
  EXPECT_EQ(stats.read, 4);
  EXPECT_EQ(stats.failed, 0);
  EXPECT_TRUE(stats.read_ok);  // stopped, not failed: as a serial pass the gate stops

  // Without a gate the pass runs to its end: two names already match their stored copy, the other
  // four are written.
  PassStats whole;
  ASSERT_EQ(UpdateNamesInBulk(*client_, database_, 2, kNameWidth, whole), nullptr);
  EXPECT_EQ(whole.read, 6);
  EXPECT_EQ(whole.written, 4);
  EXPECT_EQ(whole.unchanged, 2);
  EXPECT_TRUE(whole.read_ok);
}

}  // namespace
}  // namespace app::bll
