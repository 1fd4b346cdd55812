#include "service/store/update.h"

#include <mongoc/mongoc.h>

#include "service/document/bson_convert.h"

namespace svc::store {
namespace {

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

std::int64_t ReplyCount(const bson_t& reply, const char* key) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, &reply, key) && BSON_ITER_HOLDS_NUMBER(&iter)) {
    return bson_iter_as_int64(&iter);
  }
  return 0;
}

errors::Result<UpdateResult> UpdateOne(const contextx::Context& ctx, const Collection& collection,
                                       const std::string& id, const bson_t& update) {
  bson_t filter = BSON_INITIALIZER;
  errors::Error err = document::AppendValue(&filter, "_id", document::Value(id));
  if (err) {
    bson_destroy(&filter);
    return err;
  }
  CollectionLease lease;
  if ((err = DeadlineError(ctx)) || (err = collection.Acquire(lease))) {
    bson_destroy(&filter);
    return err;
  }
  bson_t reply;
  bson_error_t error{};
  const bool ok =
      mongoc_collection_update_one(lease.get(), &filter, &update, /*opts=*/nullptr, &reply, &error);
  bson_destroy(&filter);
  if (!ok) {
    bson_destroy(&reply);
    return DriverError(error);
  }
  UpdateResult result;
  result.MatchedCount = ReplyCount(reply, "matchedCount");
  result.ModifiedCount = ReplyCount(reply, "modifiedCount");
  result.UpsertedCount = ReplyCount(reply, "upsertedCount");
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, &reply, "upsertedId")) {
    document::Value upserted;
    if (!document::DecodeValue(&iter, &upserted)) result.UpsertedID = std::move(upserted);
  }
  bson_destroy(&reply);
  return result;
}

}  // namespace detail

errors::Result<UpdateResult> UpdateByID(const contextx::Context& ctx, const Collection& collection,
                                        const std::string& id, const document::Value& update) {
  if (id.empty() || update.IsNull()) return errors::Plain(kEmptyIDOrUpdate);
  bson_t document = BSON_INITIALIZER;
  errors::Error err = HasOperatorKey(update) ? document::AppendDocument(&document, update)
                                             : document::AppendValue(&document, "$set", update);
  errors::Result<UpdateResult> result =
      err ? errors::Result<UpdateResult>(err) : detail::UpdateOne(ctx, collection, id, document);
  bson_destroy(&document);
  return result;
}

}  // namespace svc::store
