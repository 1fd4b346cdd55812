/*
 * Runs UpdateEach against a real collection from the fixture and compares three views of a pass:
 * the returned report, what the hooks were told, and what is stored afterwards. Recorder plays the
 * caller, with settings for a refused update and for a gate that stops writing. The batch size is
 * picked per test to decide when a bulk write happens, so changing it or the inserted documents
 * shifts the expected counts. The expectations on partial passes also rely on documents being read
 * in the order of insertion.
 */
#include "service/store/bulk.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service/store/collection_fixture.h"
#include "service/store/record.h"

namespace svc::store {
namespace {

using testing::CollectionTest;

// Has no deadline, so passes given it get beyond the deadline check; the expired context below is
// derived from it.
const contextx::Context kContext;

// Hooks that set "v" to "new" on every document whose "v" is "old", recording what they see.
class Recorder : public UpdateEachHooks {
 public:
  std::vector<std::string> seen;  // "_id" of every document read, in order
  std::vector<BulkReport> progress;
  std::vector<std::string> refused;  // "_id: message"
  std::string refused_id;            // its update changes "_id", which the server refuses
  // Answers MayWrite when set; an empty function lets each write go ahead.
  std::function<errors::Error()> gate;

  errors::Result<std::optional<Update>> Decide(const bson_t& doc) override {
    std::string id;
    std::string v;
    // A field that is not text makes Decide return an error, which ends the pass.
    if (errors::Error err = ReadText(doc, "_id", id)) return err;
    if (errors::Error err = ReadText(doc, "v", v)) return err;
    seen.push_back(id);
    // Makes a repeated pass harmless: a document already set to "new" gets no update.
    if (v != "old") return std::optional<Update>();
    if (id == refused_id) return std::optional<Update>(document::MakeDocument({{"_id", "z"}}));
    return std::optional<Update>(document::MakeDocument({{"v", "new"}}));
  }
  void Refused(const std::string& id, const std::string& message) override {
    refused.push_back(id + ": " + message);
  }
  errors::Error MayWrite() override { return gate ? gate() : nullptr; }
  void Progress(const BulkReport& report) override { progress.push_back(report); }
};

// The server returns "_id" along with "v" unless it is excluded, and both Decide and UpdateEach
// need it.
document::Value Projection() { return document::MakeDocument({{"v", 1}}); }

class UpdateEachTest : public CollectionTest {};

TEST_F(UpdateEachTest, WritesOnlyWhatDecideAsksForInBatches) {
  Insert({R"({"_id": "a", "v": "old", "keep": 1})", R"({"_id": "b", "v": "new"})",
          R"({"_id": "c", "v": "old"})", R"({"_id": "d", "v": "old"})",
          R"({"_id": "e", "v": "other"})", R"({"_id": "f", "v": "old"})",
          R"({"_id": "g", "v": "old"})"});
  Recorder recorder;
  errors::Result<BulkReport> report = UpdateEach(kContext, collection(), Projection(), 2, recorder);
  ASSERT_TRUE(report.ok()) << report.error()->Error();

  EXPECT_EQ(report->read, 7);
  EXPECT_EQ(report->sent, 5);
  EXPECT_EQ(report->matched, 5);
  EXPECT_EQ(report->modified, 5);
  EXPECT_EQ(report->failed, 0);
  EXPECT_EQ(recorder.seen.size(), 7u);
  // Five updates in writes of at most two: three writes, the last one at the end of the read.
  ASSERT_EQ(recorder.progress.size(), 3u);
  // Sent is a running total. "a" and "c" fill the first write, "d" and "f" the second, and "g" is
  // left for the flush after the read, giving 2, 4 and 5; "b" and "e" ask for nothing.
  EXPECT_EQ(recorder.progress[0].sent, 2);
  EXPECT_EQ(recorder.progress[1].sent, 4);
  EXPECT_EQ(recorder.progress[2].sent, 5);
  // "keep" survives although the projection did not read it, since the update sets single fields
  // and does not replace the document.
  EXPECT_EQ(Stored(), (std::vector<std::string>{
                          R"({ "_id" : "a", "v" : "new", "keep" : 1 })",
                          R"({ "_id" : "b", "v" : "new" })", R"({ "_id" : "c", "v" : "new" })",
                          R"({ "_id" : "d", "v" : "new" })", R"({ "_id" : "e", "v" : "other" })",
                          R"({ "_id" : "f", "v" : "new" })", R"({ "_id" : "g", "v" : "new" })"}));

  // A second pass finds nothing to do and sends nothing.
  Recorder again;
  report = UpdateEach(kContext, collection(), Projection(), 2, again);
  ASSERT_TRUE(report.ok()) << report.error()->Error();
  EXPECT_EQ(report->read, 7);
  EXPECT_EQ(report->sent, 0);
  // No bulk write took place, so Progress was not called either.
  EXPECT_TRUE(again.progress.empty());
}

TEST_F(UpdateEachTest, AnUpdateTheServerRefusesIsReportedAndTheOthersGoAhead) {
  Insert({R"({"_id": "a", "v": "old"})", R"({"_id": "b", "v": "old"})",
          R"({"_id": "c", "v": "old"})"});
  Recorder recorder;
  // With a batch of 10 all three updates share one bulk write, so the refusal of "b" has to be
  // singled out by sending them again.
  recorder.refused_id = "b";
  errors::Result<BulkReport> report =
      UpdateEach(kContext, collection(), Projection(), 10, recorder);
  ASSERT_TRUE(report.ok()) << report.error()->Error();
  // Still 3, although the updates went out a second time one by one.
  EXPECT_EQ(report->sent, 3);
  EXPECT_EQ(report->failed, 1);
  // (The modified count of such a batch depends on the server: FerretDB leaves it out.)
  ASSERT_EQ(recorder.refused.size(), 1u);
  EXPECT_EQ(recorder.refused[0].rfind("b: ", 0), 0u) << recorder.refused[0];
  EXPECT_GT(recorder.refused[0].size(), 3u);  // the server's message
  // "a" and "c" were written despite the refusal between them.
  EXPECT_EQ(Stored(R"({"v": "new"})").size(), 2u);
}

TEST_F(UpdateEachTest, EndsWhereAHookSaysSo) {
  Insert({R"({"_id": "a", "v": "old"})", R"({"_id": "b", "v": "old"})",
          R"({"_id": "c", "v": "old"})"});

  {
    SCOPED_TRACE("the write gate closes after the first write");
    Recorder recorder;
    int gate_calls = 0;
    recorder.gate = [&gate_calls]() -> errors::Error {
      // "a" and "b" fill the first write and the first call lets it pass. "c" waits for the final
      // flush, where the second call returns the error.
      return ++gate_calls == 1 ? nullptr : errors::Plain("lease lost");
    };
    errors::Result<BulkReport> report =
        UpdateEach(kContext, collection(), Projection(), 2, recorder);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error()->Error(), "lease lost");
    EXPECT_EQ(Stored(R"({"v": "new"})").size(), 2u);  // the first write stays
  }
  {
    SCOPED_TRACE("decide fails on a document it cannot read");
    // Builds on what the block above left behind: "a" and "b" are "new", "c" is still "old". The
    // number in "d" is what ReadText fails on.
    Insert({R"({"_id": "d", "v": 5})"});
    Recorder recorder;
    errors::Result<BulkReport> report =
        UpdateEach(kContext, collection(), Projection(), 100, recorder);
    ASSERT_FALSE(report.ok());
    EXPECT_NE(report.error()->Error().find("\"v\""), std::string::npos) << report.error()->Error();
    EXPECT_EQ(Stored(R"({"v": "old"})").size(), 1u);  // "c" was pending, never sent
  }
}

TEST_F(UpdateEachTest, RefusesAfterTheDeadlineOrTheClientIsGone) {
  Recorder recorder;
  const contextx::Context expired =
      contextx::WithDeadline(kContext, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  errors::Result<BulkReport> report = UpdateEach(expired, collection(), Projection(), 2, recorder);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error()->Error(), contextx::kDeadlineExceeded);

  // The collection handle shares this client, so it sees the disconnect. The context has no
  // deadline, which leaves Acquire as the step that fails.
  client_->Disconnect();
  report = UpdateEach(kContext, collection(), Projection(), 2, recorder);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error()->Error(), "client is disconnected");
  EXPECT_TRUE(recorder.seen.empty());
}

}  // namespace
}  // namespace svc::store
