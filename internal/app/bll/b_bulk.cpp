#include "internal/app/bll/b_bulk.h"

#include <chrono>
#include <optional>
#include <vector>

#include "internal/app/bll/b_progress.h"
#include "internal/app/model/entity/node.h"
#include "service/logger/logger.h"
#include "service/store/bulk.h"
#include "service/store/find.h"
#include "service/store/record.h"
#include "service/store/update.h"

namespace app::bll {
namespace {

namespace document = svc::document;
namespace store = svc::store;
namespace logger = svc::logger;

// The nodes the serial pass cannot read: an "_id" or a "name" (when present) that is neither
// text, an ObjectId nor null ({$type: "string"} also matches an array holding a string).
document::Value Unreadable() {
  const auto type_not_text = [] {
    return document::Value(document::MakeDocument(
        {{"$not", document::MakeDocument(
                      {{"$type", document::MakeArray({"string", "objectId", "null"})}})}}));
  };
  return document::MakeDocument(
      {{"$or",
        document::MakeArray({
            document::MakeDocument({{"_id", type_not_text()}}),
            document::MakeDocument({{"name", document::MakeDocument({{"$type", "array"}})}}),
            document::MakeDocument(
                {{"name", document::MakeDocument(
                              {{"$exists", true},
                               {"$not", document::MakeDocument(
                                            {{"$type", document::MakeArray(
                                                           {"string", "objectId", "null"})}})}})}}),
        })}});
}

// The serial pass reads every node before it writes and fails as a whole on the first node it
// cannot read; the bulk pass streams, so it asks for that node first. The serial read's error.
svc::errors::Error FirstUnreadable(const svc::contextx::Context& ctx,
                                   const store::Collection& collection) {
  const store::Pipeline pipeline = {
      document::MakeOrdered({{"$match", Unreadable()}}),
      document::MakeOrdered({{"$limit", 1}}),
      document::MakeOrdered({{"$project", document::MakeDocument({{"name", 1}})}}),
  };
  std::vector<entity::Node> found;
  if (svc::errors::Error err = store::FindPipeline(ctx, collection, found, pipeline)) {
    return svc::errors::Plain("query data: " + err->Error());
  }
  return nullptr;
}

// The pass's side of UpdateEach: what to write for each node, and its log lines.
class NameHooks final : public store::UpdateEachHooks {
 public:
  NameHooks(int width, PassStats& stats, Pass& pass, const WriteGate& gate)
      : width_(width), stats_(stats), pass_(pass), gate_(gate) {}

  svc::errors::Result<std::optional<store::Update>> Decide(const bson_t& doc) override {
    const std::optional<store::Update> leave;
    if (++seen_ % 1024 == 0) {
      ReportProgress();
      // A long read with nothing to write still keeps (or gives up) the lease.
      if (svc::errors::Error stop = MayWrite()) return stop;
    }
    entity::Node node;
    if (svc::errors::Error err = entity::DecodeBson(doc, node)) {
      return svc::errors::Plain("query data: " + err->Error());  // changed since the check
    }
    svc::errors::Result<std::optional<std::string>> sortable = MakeSortableName(node.Name, width_);
    if (!sortable) {
      logger::Errorf("设备最后一位非数字: 设备={}. {}", node.ID, sortable.error()->Error());
      return leave;
    }
    if (!sortable.value()) return leave;
    if (node.ID.empty()) {
      ++refused_early_;
      logger::Errorf("设备更新失败: 设备={}. {}", node.ID, store::kEmptyIDOrUpdate);
      return leave;
    }
    // An ObjectId: the update by the id's text would match nothing.
    if (!store::HoldsText(doc, "_id")) return leave;
    std::string stored;
    if (!store::ReadText(doc, "_name", stored) && stored == *sortable.value()) {
      ++stats_.unchanged;
      return leave;
    }
    return std::optional<store::Update>(
        document::MakeDocument({{"_name", std::move(*sortable.value())}}));
  }

  void Refused(const std::string& id, const std::string& message) override {
    logger::Errorf("设备更新失败: 设备={}. {}", id, message);
  }

  svc::errors::Error MayWrite() override {
    svc::errors::Error stop = gate_ ? gate_() : nullptr;
    if (stop) stopped_by_gate_ = true;
    return stop;
  }

  void Progress(const store::BulkReport& report) override {
    modified_ = report.modified;
    failed_ = report.failed;
    ReportProgress();
  }

  // What a pass that ended early did until then: the nodes read, the names its bulk writes
  // changed and the updates refused.
  void CountSoFar(PassStats& stats) const {
    stats.read_ok = stopped_by_gate_;
    stats.read = seen_;
    stats.written = modified_;
    stats.failed = failed_ + refused_early_;
  }

  // Updates refused before they were sent (an empty id).
  [[nodiscard]] std::int64_t refused_early() const { return refused_early_; }

 private:
  void ReportProgress() { pass_.Report(seen_, modified_); }

  const int width_;
  PassStats& stats_;
  Pass& pass_;
  const WriteGate& gate_;
  std::int64_t seen_ = 0;
  std::int64_t modified_ = 0;
  std::int64_t failed_ = 0;
  std::int64_t refused_early_ = 0;
  bool stopped_by_gate_ = false;
};

}  // namespace

svc::errors::Error UpdateNamesInBulk(const store::Client& db, const std::string& database,
                                     std::int32_t batch, int width, PassStats& stats,
                                     const WriteGate& gate, const svc::clock::Clock& clock) {
  Pass pass(db, database, clock, stats);
  if (svc::errors::Error err = FirstUnreadable(pass.context(), pass.collection())) return err;

  NameHooks hooks(width, stats, pass, gate);
  svc::errors::Result<store::BulkReport> report = store::UpdateEach(
      pass.context(), pass.collection(),
      document::Value(document::MakeDocument({{"name", 1}, {"_name", 1}})), batch, hooks);
  pass.Finish();
  if (!report) {
    hooks.CountSoFar(stats);
    return report.error();
  }
  stats.read_ok = true;
  stats.read = report->read;
  stats.written = report->modified;
  stats.failed = report->failed + hooks.refused_early();
  logger::Infof("批量更新名称: 读取 {} 个, 修改 {} 个, 无需修改 {} 个, 失败 {} 个, 用时 {:.1f}s",
                stats.read, stats.written, stats.unchanged, stats.failed, stats.seconds);
  return nullptr;
}

}  // namespace app::bll
