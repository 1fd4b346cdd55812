// Test fixture: a client of the test server (tests/support) and a fresh collection per test,
// dropped afterwards, with helpers that write and read stored documents as Extended JSON straight
// through the driver, independently of the operations under test.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <vector>

#include "service/base/errors/result.h"
#include "service/config/config.h"
#include "service/document/bson_convert.h"
#include "service/store/client.h"
#include "service/store/mongodb.h"
#include "tests/support/test_database.h"

namespace svc::store::testing {

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Mongo settings;
    settings.Addr = testsupport::TestDatabase::Uri();
    auto made = NewMongoDB(settings);
    ASSERT_TRUE(made.ok()) << made.error()->Error();
    client_ = made->product;
    cleanup_ = made->cleanup;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "_" + test->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    collection_ = std::make_unique<Collection>(
        client_->Database(testsupport::TestDatabase::DatabaseName()).Collection(name));
  }

  void TearDown() override {
    if (collection_ != nullptr && client_->Connected()) {
      CollectionLease lease;
      if (collection_->Acquire(lease) == nullptr) {
        mongoc_collection_drop_with_opts(lease.get(), nullptr, nullptr);
      }
    }
    if (cleanup_) cleanup_();
  }

  const Collection& collection() const { return *collection_; }

  // Inserts documents given as relaxed Extended JSON ({"$oid": "..."} for ObjectIds).
  void Insert(const std::vector<std::string>& documents) {
    CollectionLease lease;
    ASSERT_EQ(collection_->Acquire(lease), nullptr);
    mongoc_bulk_operation_t* bulk =
        mongoc_collection_create_bulk_operation_with_opts(lease.get(), nullptr);
    for (const std::string& json : documents) {
      bson_error_t error{};
      bson_t* parsed = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                          static_cast<ssize_t>(json.size()), &error);
      EXPECT_NE(parsed, nullptr) << json << ": " << error.message;
      if (parsed == nullptr) continue;
      const document::OwnedBson doc(parsed);
      mongoc_bulk_operation_insert(bulk, doc.get());
    }
    bson_error_t error{};
    const bool ok = mongoc_bulk_operation_execute(bulk, nullptr, &error) != 0;
    mongoc_bulk_operation_destroy(bulk);
    ASSERT_TRUE(ok) << error.message;
  }

  // Removes every document of the collection.
  void RemoveAll() {
    CollectionLease lease;
    ASSERT_EQ(collection_->Acquire(lease), nullptr);
    const document::OwnedBson all;
    bson_error_t error{};
    EXPECT_TRUE(mongoc_collection_delete_many(lease.get(), all.get(), nullptr, nullptr, &error))
        << error.message;
  }

  // The stored documents matching filter (relaxed Extended JSON), as relaxed Extended JSON, in
  // _id order.
  std::vector<std::string> Stored(const std::string& filter = "{}") {
    std::vector<std::string> out;
    CollectionLease lease;
    EXPECT_EQ(collection_->Acquire(lease), nullptr);
    bson_error_t error{};
    bson_t* parsed = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(filter.data()),
                                        static_cast<ssize_t>(filter.size()), &error);
    EXPECT_NE(parsed, nullptr) << error.message;
    if (parsed == nullptr) return out;
    const document::OwnedBson query(parsed);
    const document::OwnedBson opts(BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}"));
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(lease.get(), query.get(), opts.get(), nullptr);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) {
      char* json = bson_as_relaxed_extended_json(doc, nullptr);
      out.emplace_back(json);
      bson_free(json);
    }
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
    mongoc_cursor_destroy(cursor);
    return out;
  }

  std::shared_ptr<Client> client_;
  errors::Cleanup cleanup_;
  std::unique_ptr<Collection> collection_;
};

}  // namespace svc::store::testing
