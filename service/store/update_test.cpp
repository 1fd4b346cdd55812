/*
 * Runs UpdateByID against a test collection and checks both the returned counts and the full text
 * of what is stored afterwards. SetUp gives each test the same single document with identifier
 * "a"; a test then sends an update as a document, an ordered document or a record, and compares
 * Stored() with the expected text. Refusals are tested the same way, so a refused update that
 * still wrote something would show up. The tests that need another starting state empty the
 * collection or run cleanup_ first.
 */
#include "service/store/update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/store/collection_fixture.h"

namespace svc::store {
namespace {

using testing::CollectionTest;

// A record written by its stored keys.
struct SortName {
  std::string Value;  // stored key _name
};

// Writes one field, _name, and hands back whatever AppendText reports, so a failed append reaches
// the caller of the encoder.
errors::Error EncodeBson(const SortName& record, bson_t* out) {
  return AppendText(out, "_name", record.Value);
}

const contextx::Context kContext;

class UpdateByIDTest : public CollectionTest {
 protected:
  // Tests compare Stored() with a one-element list, so the collection must hold nothing besides
  // this document. The base step comes first because the insert builds on what it prepares.
  void SetUp() override {
    CollectionTest::SetUp();
    // The document has "name" but no "_name", so setting _name adds a field at the end and leaves
    // "name" alone; a mix-up of the two keys would show in the stored text.
    Insert({R"({"_id": "a", "name": "pump-7", "n": 1})"});
  }
};

TEST_F(UpdateByIDTest, ChoosesSetOrSendsOperatorsAsTheyAre) {
  struct Case {
    const char* name;
    document::Value update;
    const char* want;  // the stored document afterwards
  } const cases[] = {
      {"plain document goes inside $set", document::MakeDocument({{"_name", "pump-007"}}),
       R"({ "_id" : "a", "name" : "pump-7", "n" : 1, "_name" : "pump-007" })"},
      {"plain ordered document goes inside $set", document::MakeOrdered({{"_name", "pump-008"}}),
       R"({ "_id" : "a", "name" : "pump-7", "n" : 1, "_name" : "pump-008" })"},
      {"operators are sent as they are",
       document::MakeDocument({{"$set", document::MakeDocument({{"_name", "p"}})},
                               {"$inc", document::MakeDocument({{"n", 2}})}}),
       R"({ "_id" : "a", "name" : "pump-7", "n" : 3, "_name" : "p" })"},
      {"ordered operators are sent as they are",
       document::MakeOrdered({{"$unset", document::MakeDocument({{"_name", ""}})}}),
       R"({ "_id" : "a", "name" : "pump-7", "n" : 3 })"},
  };
  // The cases share one document and are not reset, so their order matters. _name goes from absent
  // to pump-007, pump-008, p and absent again, while n stays 1, becomes 3 with $inc 2, and stays
  // 3. Each case must differ from the state before it, or ModifiedCount would be 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<UpdateResult> updated = UpdateByID(kContext, collection(), "a", c.update);
    // ASSERT rather than EXPECT: the lines below read the result's value, which a failed update
    // does not have.
    ASSERT_TRUE(updated.ok()) << updated.error()->Error();
    EXPECT_EQ(updated->MatchedCount, 1);
    EXPECT_EQ(updated->ModifiedCount, 1);
    EXPECT_EQ(updated->UpsertedCount, 0);
    EXPECT_TRUE(updated->UpsertedID.IsNull());
    EXPECT_EQ(Stored(), std::vector<std::string>{c.want});
  }
}

TEST_F(UpdateByIDTest, RecordGoesInsideSet) {
  SortName record{"pump-007"};
  errors::Result<UpdateResult> updated = UpdateByID(kContext, collection(), "a", record);
  ASSERT_TRUE(updated.ok()) << updated.error()->Error();
  EXPECT_EQ(updated->MatchedCount, 1);
  // The same record again, this time through a pointer. The document already holds pump-007, so
  // nothing is modified although the update succeeds.
  updated = UpdateByID(kContext, collection(), "a", &record);
  ASSERT_TRUE(updated.ok()) << updated.error()->Error();
  EXPECT_EQ(updated->ModifiedCount, 0) << "same value again";
  EXPECT_EQ(Stored(), std::vector<std::string>{
                          R"({ "_id" : "a", "name" : "pump-7", "n" : 1, "_name" : "pump-007" })"});
}

// A plain key beside $set fits neither form: it cannot be wrapped in $set as a whole, nor sent as
// operators.
TEST_F(UpdateByIDTest, OperatorBesideAPlainKeyIsRefused) {
  errors::Result<UpdateResult> updated = UpdateByID(
      kContext, collection(), "a",
      document::MakeDocument({{"$set", document::MakeDocument({{"_name", "x"}})}, {"plain", 1}}));
  ASSERT_FALSE(updated.ok());
  // Looks for the offending key inside the message, so the rest of the wording may change.
  EXPECT_NE(updated.error()->Error().find("plain"), std::string::npos) << updated.error()->Error();
  EXPECT_EQ(Stored(), std::vector<std::string>{R"({ "_id" : "a", "name" : "pump-7", "n" : 1 })"});
}

// {$set: {}} is the store's to judge (older servers refuse it); either way nothing changes.
TEST_F(UpdateByIDTest, EmptyDocumentSendsAnEmptySet) {
  errors::Result<UpdateResult> updated =
      UpdateByID(kContext, collection(), "a", document::MakeDocument());
  if (updated.ok()) {
    EXPECT_EQ(updated->MatchedCount, 1);
    EXPECT_EQ(updated->ModifiedCount, 0);
  } else {
    // A refusal passes when its message mentions $set; an unrelated failure, such as a lost
    // connection, should not slip through here.
    EXPECT_NE(updated.error()->Error().find("$set"), std::string::npos) << updated.error()->Error();
  }
  EXPECT_EQ(Stored(), std::vector<std::string>{R"({ "_id" : "a", "name" : "pump-7", "n" : 1 })"});
}

TEST_F(UpdateByIDTest, IdentifierMatchingNothingIsNoFailure) {
  errors::Result<UpdateResult> updated =
      UpdateByID(kContext, collection(), "missing", document::MakeDocument({{"_name", "x"}}));
  ASSERT_TRUE(updated.ok()) << updated.error()->Error();
  EXPECT_EQ(updated->MatchedCount, 0);
  EXPECT_EQ(updated->ModifiedCount, 0);
  EXPECT_EQ(updated->UpsertedCount, 0) << "never an upsert";
  EXPECT_EQ(Stored().size(), 1u);
}

// The identifier is compared as text: hex digits never match the ObjectId they spell. (The two
// documents are tried one after the other: FerretDB refuses an ObjectId and a text _id of the same
// digits side by side as duplicate keys, unlike MongoDB.)
TEST_F(UpdateByIDTest, HexTextNeverMatchesAnObjectId) {
  // 24 hex digits spell 12 bytes, exactly the size of an ObjectId, so this text could be mistaken
  // for one.
  const std::string hex = "5f1a2b3c4d5e6f7a8b9c0d1e";
  RemoveAll();
  Insert({R"({"_id": ")" + hex + R"(", "name": "text"})"});
  errors::Result<UpdateResult> updated =
      UpdateByID(kContext, collection(), hex, document::MakeDocument({{"_name", "x"}}));
  ASSERT_TRUE(updated.ok()) << updated.error()->Error();
  EXPECT_EQ(updated->MatchedCount, 1);
  EXPECT_EQ(Stored(), std::vector<std::string>{R"({ "_id" : ")" + hex +
                                               R"(", "name" : "text", "_name" : "x" })"});

  RemoveAll();
  // $oid is the extended JSON form of an ObjectId, so this _id has the same digits as before but
  // another type.
  Insert({R"({"_id": {"$oid": ")" + hex + R"("}, "name": "object"})"});
  updated = UpdateByID(kContext, collection(), hex, document::MakeDocument({{"_name", "y"}}));
  ASSERT_TRUE(updated.ok()) << updated.error()->Error();
  EXPECT_EQ(updated->MatchedCount, 0);
  EXPECT_EQ(Stored(), std::vector<std::string>{R"({ "_id" : { "$oid" : ")" + hex +
                                               R"(" }, "name" : "object" })"});
}

// Refused before the store is touched: a disconnected client would give its own error otherwise.
TEST_F(UpdateByIDTest, EmptyIdentifierOrNullUpdateIsRefusedFirst) {
  // Must precede the array below, because the UpdateByID calls run while that array is being
  // initialised; the loop merely reads the results they left.
  cleanup_();
  // A typed null pointer, so the call goes through the record form of UpdateByID and not the
  // document form.
  const SortName* no_record = nullptr;
  // The one message expected for both reasons; it reads "id or update value is empty".
  const std::string want = "id或更新值为空";
  struct Case {
    const char* name;
    errors::Result<UpdateResult> updated;
  } const cases[] = {
      {"empty id",
       UpdateByID(kContext, collection(), "", document::MakeDocument({{"_name", "x"}}))},
      {"null update", UpdateByID(kContext, collection(), "a", document::Value())},
      {"null document reference", UpdateByID(kContext, collection(), "a", document::DocumentRef())},
      {"null record reference", UpdateByID(kContext, collection(), "a", no_record)},
      {"record with empty id", UpdateByID(kContext, collection(), "", SortName{"x"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.updated.ok());
    EXPECT_EQ(c.updated.error()->Error(), want);
  }
}

TEST_F(UpdateByIDTest, TextThatIsNotUtf8IsRefused) {
  // The byte 0xff cannot occur in UTF-8. The text starts with "a", the stored identifier, so
  // cutting it at the bad byte would match the document and change it, which the last check would
  // reveal.
  errors::Result<UpdateResult> updated = UpdateByID(kContext, collection(), std::string("a\xff", 2),
                                                    document::MakeDocument({{"_name", "x"}}));
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(Stored(), std::vector<std::string>{R"({ "_id" : "a", "name" : "pump-7", "n" : 1 })"});
}

}  // namespace
}  // namespace svc::store
