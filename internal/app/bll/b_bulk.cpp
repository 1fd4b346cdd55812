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

bool IsText(const bson_t& doc, const char* key, std::string_view* out = nullptr) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, &doc, key) || !BSON_ITER_HOLDS_UTF8(&iter)) return false;
  if (out != nullptr) {
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&iter, &length);
    *out = std::string_view(text, length);
  }
  return true;
}

// The pass's side of UpdateEach: what to write for each node, and its log lines.
class NameHooks final : public store::UpdateEachHooks {
 public:
  NameHooks(int width, PassStats& stats, PassProgress& progress, const WriteGate& gate)
      : width_(width), stats_(stats), progress_(progress), gate_(gate) {}

  svc::errors::Error Decide(const bson_t& doc, bson_t* filter, bson_t* update,
                            bool* write) override {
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
      logger::Errorf("设备最后一位非数字: 设备=%s. %v", node.ID, sortable.error()->Error());
      return nullptr;
    }
    if (!sortable.value()) return nullptr;
    if (node.ID.empty()) {
      ++refused_early_;
      logger::Errorf("设备更新失败: 设备=%s. %v", node.ID, store::kEmptyIDOrUpdate);
      return nullptr;
    }
    if (!IsText(doc, "_id")) return nullptr;  // an ObjectId: the filter by its text matches none
    std::string_view stored;
    if (IsText(doc, "_name", &stored) && stored == *sortable.value()) {
      ++stats_.unchanged;
      return nullptr;
    }
    if (svc::errors::Error err = store::AppendText(filter, "_id", node.ID)) return err;
    bson_t fields;
    bson_append_document_begin(update, "$set", 4, &fields);
    svc::errors::Error err = store::AppendText(&fields, "_name", *sortable.value());
    bson_append_document_end(update, &fields);
    if (err) return err;
    *write = true;
    return nullptr;
  }

  void Refused(const bson_t& filter, const std::string& message) override {
    std::string id;
    (void)store::ReadText(filter, "_id", id);
    logger::Errorf("设备更新失败: 设备=%s. %v", id, message);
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
  void ReportProgress() {
    if (std::optional<std::string> line =
            progress_.Due(PassProgress::Clock::now(), seen_, modified_)) {
      logger::Infof("%s", *line);
    }
  }

  const int width_;
  PassStats& stats_;
  PassProgress& progress_;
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
                                     const WriteGate& gate) {
  const svc::contextx::Context background;
  const PassProgress::Clock::time_point start = PassProgress::Clock::now();
  PassProgress progress(start);
  const auto finish = [&] {
    stats.seconds = std::chrono::duration<double>(PassProgress::Clock::now() - start).count();
  };
  const store::Collection collection = db.Database(database).Collection("node");
  if (svc::errors::Error err = FirstUnreadable(background, collection)) {
    finish();
    return err;
  }

  NameHooks hooks(width, stats, progress, gate);
  svc::errors::Result<store::BulkReport> report = store::UpdateEach(
      background, collection, document::Value(document::MakeDocument({{"name", 1}, {"_name", 1}})),
      batch, hooks);
  finish();
  if (!report) {
    hooks.CountSoFar(stats);
    return report.error();
  }
  stats.read_ok = true;
  stats.read = report->read;
  stats.written = report->modified;
  stats.failed = report->failed + hooks.refused_early();
  logger::Infof("批量更新名称: 读取 %d 个, 修改 %d 个, 无需修改 %d 个, 失败 %d 个, 用时 %.1fs",
                stats.read, stats.written, stats.unchanged, stats.failed, stats.seconds);
  return nullptr;
}

}  // namespace app::bll
