/*
 * Builds an update document and an "_id" filter, sends them as one update_one command and copies
 * the driver's reply into an UpdateResult. UpdateByID refuses unusable input, lets AppendUpdate
 * settle the document's final form and hands it to UpdateOne, which expects it finished and does
 * not inspect it.
 */
#include "service/store/update.h"

#include <mongoc/mongoc.h>

#include "service/document/bson_convert.h"

namespace svc::store {
namespace {

// One "$" key at the top level is enough, and nested keys are not examined: {"$inc": {"n": 1}} is
// sent as it is, while {"a": {"$b": 1}} goes inside $set. A value of any other kind gives false.
bool HasOperatorKey(const document::Value& update) {
  if (const document::DocumentRef* document = update.TryAs<document::DocumentRef>()) {
    for (const document::Document::Entry& entry : **document) {
      if (!entry.key.empty() && entry.key.front() == '$') return true;
    }
  } else if (const document::OrderedDocument* ordered = update.TryAs<document::OrderedDocument>()) {
    for (const auto& [key, value] : *ordered) {
      if (!key.empty() && key.front() == '$') return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

errors::Error AppendIDFilter(bson_t* out, const std::string& id) {
  return document::AppendValue(out, "_id", document::Value(id));
}

errors::Error AppendUpdate(bson_t* out, const document::Value& update) {
  return HasOperatorKey(update) ? document::AppendDocument(out, update)
                                : document::AppendValue(out, "$set", update);
}

std::int64_t ReplyCount(const bson_t& reply, const char* key) {
  bson_iter_t iter;
  // The number test spans 32-bit, 64-bit and double values, so the width the reply uses does not
  // matter.
  if (bson_iter_init_find(&iter, &reply, key) && BSON_ITER_HOLDS_NUMBER(&iter)) {
    return bson_iter_as_int64(&iter);
  }
  return 0;
}

errors::Result<UpdateResult> UpdateOne(const contextx::Context& ctx, const Collection& collection,
                                       const std::string& id, const bson_t& update) {
  document::OwnedBson filter;
  if (errors::Error err = AppendIDFilter(filter.get(), id)) return err;
  CollectionLease lease;
  // Checked before Acquire so that an expired call never takes a lease.
  if (errors::Error err = DeadlineError(ctx)) return err;
  if (errors::Error err = collection.Acquire(lease)) return err;
  document::OwnedBson reply;
  bson_error_t error{};
  // Null options request no upsert, so an id that matches nothing is a success with MatchedCount
  // 0, not an error.
  const bool ok = mongoc_collection_update_one(lease.get(), filter.get(), &update,
                                               /*opts=*/nullptr, reply.get(), &error);
  if (!ok) return DriverError(error);
  UpdateResult result;
  result.MatchedCount = ReplyCount(*reply, "matchedCount");
  result.ModifiedCount = ReplyCount(*reply, "modifiedCount");
  result.UpsertedCount = ReplyCount(*reply, "upsertedCount");
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, reply.get(), "upsertedId")) {
    document::Value upserted;
    // DecodeValue returns null on success. If it fails, the id stays null and the update is still
    // reported as done, because the write has already happened.
    if (!document::DecodeValue(&iter, &upserted)) result.UpsertedID = std::move(upserted);
  }
  return result;
}

}  // namespace detail

errors::Result<UpdateResult> UpdateByID(const contextx::Context& ctx, const Collection& collection,
                                        const std::string& id, const document::Value& update) {
  if (id.empty() || update.IsNull()) return errors::Plain(kEmptyIDOrUpdate);
  document::OwnedBson document;
  if (errors::Error err = detail::AppendUpdate(document.get(), update)) return err;
  return detail::UpdateOne(ctx, collection, id, *document);
}

}  // namespace svc::store
