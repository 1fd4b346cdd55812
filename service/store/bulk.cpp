/*
 * Walks a collection with one cursor and gathers the updates the hooks ask for into a Batch, which
 * is sent when full and once more at the end of the read. Cursor and bulk writes share one leased
 * client. A Batch keeps its own copy of what it sends, so that a write with refused updates can be
 * repeated one at a time and each refusal reported. After an execution the Batch is emptied and
 * can be filled again. An error from the read, a hook or a whole write ends the pass, and updates
 * still pending are dropped unsent.
 */
#include "service/store/bulk.h"

#include <mongoc/mongoc.h>

#include <memory>
#include <vector>

#include "service/document/bson_convert.h"
#include "service/store/deadline.h"
#include "service/store/record.h"
#include "service/store/update.h"

namespace svc::store {
namespace {

using detail::ReplyCount;

struct CursorDeleter {
  void operator()(mongoc_cursor_t* cursor) const { mongoc_cursor_destroy(cursor); }
};

// The updates of one bulk write, kept until it has been answered.
class Batch {
 public:
  Batch(mongoc_collection_t* collection, std::size_t capacity) : collection_(collection) {
    ops_.reserve(capacity);
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { Clear(); }

  [[nodiscard]] std::size_t size() const { return ops_.size(); }

  // Filter and update are built before the driver sees them, and the op is stored only once the
  // driver has accepted it. That keeps ops_ in step with the bulk operation, which size(), the
  // sent count and OneByOne rely on.
  errors::Error Add(const std::string& id, const Update& update) {
    auto op = std::make_unique<Op>();
    op->id = id;
    if (errors::Error err = detail::AppendIDFilter(op->filter.get(), id)) return err;
    if (errors::Error err = detail::AppendUpdate(op->update.get(), update)) return err;
    // Created on the first update after a Clear, since a driver bulk operation can be executed
    // just once.
    if (bulk_ == nullptr) {
      document::OwnedBson opts;
      BSON_APPEND_BOOL(opts.get(), "ordered", false);
      bulk_ = mongoc_collection_create_bulk_operation_with_opts(collection_, opts.get());
    }
    bson_error_t error{};
    if (!mongoc_bulk_operation_update_one_with_opts(bulk_, op->filter.get(), op->update.get(),
                                                    nullptr, &error)) {
      return DriverError(error);
    }
    ops_.push_back(std::move(op));
    return nullptr;
  }

  // Sends the updates and adds the server's counts to the report. The error of a write that
  // failed as a whole.
  //
  // When the server refuses some of them, the batch is sent again one update at a time, so that
  // every refusal is told to the hooks with its own filter: FerretDB answers an unordered write
  // by stopping at the first refused update and reporting it at index 0. Updates that went
  // through already change nothing the second time.
  errors::Error Execute(BulkReport& report, UpdateEachHooks& hooks) {
    if (bulk_ == nullptr) return nullptr;
    document::OwnedBson reply;
    bson_error_t error{};
    const bool ok = mongoc_bulk_operation_execute(bulk_, reply.get(), &error) != 0;
    // Counted here and not in OneByOne, so a repeated batch is not counted as sent twice.
    report.sent += static_cast<std::int64_t>(ops_.size());
    report.modified += ReplyCount(*reply, "nModified");
    const bool refusals = HasWriteErrors(*reply);
    // With refusals, matched is left to OneByOne, which goes through the whole batch again; adding
    // both would count a match twice. Modified may be added from both, as a repeated update
    // changes nothing. If "a" went through and "b" was refused, the first reply may give modified
    // 1; the repeat then adds matched 1 and modified 0 for "a" and failed 1 for "b".
    if (!refusals) report.matched += ReplyCount(*reply, "nMatched");
    errors::Error err = ok ? nullptr : DriverError(error);
    // Replaces the bulk error: once the refusals have been told to the hooks, the pass goes on.
    // Clear has to wait until after this, since OneByOne reads ops_.
    if (refusals) err = OneByOne(report, hooks);
    Clear();
    return err;
  }

 private:
  struct Op {
    std::string id;
    document::OwnedBson filter;
    document::OwnedBson update;
  };

  // True only when the array has a first element; a missing or empty "writeErrors" means no
  // refusals.
  static bool HasWriteErrors(const bson_t& reply) {
    bson_iter_t iter;
    return bson_iter_init_find(&iter, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&iter) &&
           bson_iter_recurse(&iter, &iter) && bson_iter_next(&iter);
  }

  errors::Error OneByOne(BulkReport& report, UpdateEachHooks& hooks) {
    for (const std::unique_ptr<Op>& op : ops_) {
      document::OwnedBson reply;
      bson_error_t error{};
      const bool ok = mongoc_collection_update_one(collection_, op->filter.get(), op->update.get(),
                                                   nullptr, reply.get(), &error);
      if (ok) {
        report.matched += ReplyCount(*reply, "matchedCount");
        report.modified += ReplyCount(*reply, "modifiedCount");
        continue;
      }
      // With error API version 2 a server refusal carries the server domain. Other errors end the
      // loop, leaving the rest of the batch unrepeated.
      if (error.domain != MONGOC_ERROR_SERVER && error.domain != MONGOC_ERROR_WRITE_CONCERN) {
        return DriverError(error);  // not a refusal: the connection, most likely
      }
      ++report.failed;
      hooks.Refused(op->id, error.message);
    }
    return nullptr;
  }

  void Clear() {
    ops_.clear();
    if (bulk_ != nullptr) mongoc_bulk_operation_destroy(bulk_);
    bulk_ = nullptr;
  }

  mongoc_collection_t* collection_;
  mongoc_bulk_operation_t* bulk_ = nullptr;
  std::vector<std::unique_ptr<Op>> ops_;
};

}  // namespace

errors::Result<BulkReport> UpdateEach(const contextx::Context& ctx, const Collection& collection,
                                      const document::Value& projection, std::int32_t batch,
                                      UpdateEachHooks& hooks) {
  // A negative size would turn into a huge capacity when cast to size_t below.
  if (batch < 1) batch = 1;
  document::OwnedBson opts;
  if (!projection.IsNull()) {
    bson_t fields;
    bson_append_document_begin(opts.get(), "projection", -1, &fields);
    errors::Error err = document::AppendDocument(&fields, projection);
    // Closed before the error is looked at, because the child document writes into the buffer of
    // opts.
    bson_append_document_end(opts.get(), &fields);
    if (err) return err;
  }
  BSON_APPEND_INT32(opts.get(), "batchSize", batch);
  // The deadline is checked once, before a client is borrowed; a pass that has begun is not
  // stopped by it.
  if (errors::Error err = detail::DeadlineError(ctx)) return err;

  // Declared before the cursor and the batch, so it is destroyed after them: both belong to the
  // leased client and must be gone before it returns to the pool.
  CollectionLease lease;
  if (errors::Error err = collection.Acquire(lease)) return err;
  const document::OwnedBson everything;
  std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(mongoc_collection_find_with_opts(
      lease.get(), everything.get(), opts.get(), /*read_prefs=*/nullptr));

  BulkReport report;
  Batch pending(lease.get(), static_cast<std::size_t>(batch));
  const auto flush = [&]() -> errors::Error {
    // An empty batch asks no permission and reports no progress.
    if (pending.size() == 0) return nullptr;
    if (errors::Error refused = hooks.MayWrite()) return refused;
    errors::Error err = pending.Execute(report, hooks);
    if (!err) hooks.Progress(report);
    return err;
  };

  const bson_t* doc = nullptr;
  std::string id;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    ++report.read;
    errors::Result<std::optional<Update>> update = hooks.Decide(*doc);
    if (!update) return update.error();
    if (!update->has_value()) continue;
    // Read only for documents to be updated, so one left alone needs no text "_id" here. The copy
    // matters: doc is valid only until the cursor moves on.
    if (errors::Error err = ReadText(*doc, "_id", id)) return err;
    if (errors::Error err = pending.Add(id, **update)) return err;
    if (pending.size() >= static_cast<std::size_t>(batch)) {
      if (errors::Error err = flush()) return err;
    }
  }
  bson_error_t error{};
  // The loop ends the same way on a read error as at the end of the data. Checking before the last
  // flush keeps a failed read from sending the remainder.
  if (mongoc_cursor_error(cursor.get(), &error)) return DriverError(error);
  if (errors::Error err = flush()) return err;
  return report;
}

}  // namespace svc::store
