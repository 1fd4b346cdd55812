// UpdateByID: updates the one document whose "_id" is the given text (never an ObjectId), without
// upsert. A record (see record.h) or a document without a top-level "$" key is sent inside $set;
// a document holding such a key is sent as it is. An empty id or a null update is refused
// ("id或更新值为空") before the store is touched; otherwise the driver's report comes back, or its
// error unchanged (a refusal by the driver or by the server alike; a failure carries no report).
// When the context carries a deadline (see deadline.h) that has already passed, the update fails
// with "context deadline exceeded" before the store is touched (after the refusal above); a
// deadline does not limit an update once sent (update commands are sent without maxTimeMS).
// Stateless and thread-safe.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>

#include "service/base/contextx/context.h"
#include "service/base/errors/result.h"
#include "service/document/bson_convert.h"
#include "service/document/value.h"
#include "service/store/client.h"
#include "service/store/deadline.h"
#include "service/store/record.h"

namespace svc::store {

// The store's report of one update.
struct UpdateResult {
  std::int64_t MatchedCount = 0;
  std::int64_t ModifiedCount = 0;
  std::int64_t UpsertedCount = 0;
  document::Value UpsertedID;  // null unless a document was inserted
};

// The error of an empty id or a null update.
inline constexpr const char* kEmptyIDOrUpdate = "id或更新值为空";

namespace detail {

// Appends the filter {_id: id} (id as text).
[[nodiscard]] errors::Error AppendIDFilter(bson_t* out, const std::string& id);

// Appends the update document of a dynamic value, by the rule of UpdateByID below.
[[nodiscard]] errors::Error AppendUpdate(bson_t* out, const document::Value& update);

// A count of a write's reply (e.g. "matchedCount", "nModified"); 0 when absent or not a number.
[[nodiscard]] std::int64_t ReplyCount(const bson_t& reply, const char* key);

// Sends {_id: id} / update (already the final update document) with update_one, unless the
// deadline of ctx has passed.
[[nodiscard]] errors::Result<UpdateResult> UpdateOne(const contextx::Context& ctx,
                                                     const Collection& collection,
                                                     const std::string& id, const bson_t& update);

// Appends {$set: record} built by the record's EncodeBson.
template <EncodableRecord T>
[[nodiscard]] errors::Error AppendSetRecord(bson_t* out, const T& record) {
  bson_t fields;
  if (!bson_append_document_begin(out, "$set", 4, &fields)) {
    return errors::Plain("update document too large");
  }
  errors::Error err = EncodeBson(record, &fields);
  if (!bson_append_document_end(out, &fields)) return errors::Plain("update document too large");
  return err;
}

}  // namespace detail

// A dynamic value: null refuses; an unordered or ordered document with a top-level key beginning
// with "$" is the update document itself; anything else goes inside $set.
[[nodiscard]] errors::Result<UpdateResult> UpdateByID(const contextx::Context& ctx,
                                                      const Collection& collection,
                                                      const std::string& id,
                                                      const document::Value& update);

// A record: always inside $set.
template <EncodableRecord T>
[[nodiscard]] errors::Result<UpdateResult> UpdateByID(const contextx::Context& ctx,
                                                      const Collection& collection,
                                                      const std::string& id, const T& update) {
  if (id.empty()) return errors::Plain(kEmptyIDOrUpdate);
  document::OwnedBson document;
  if (errors::Error err = detail::AppendSetRecord(document.get(), update)) return err;
  return detail::UpdateOne(ctx, collection, id, *document);
}

// A reference to a record: null refuses, otherwise as the record.
template <EncodableRecord T>
[[nodiscard]] errors::Result<UpdateResult> UpdateByID(const contextx::Context& ctx,
                                                      const Collection& collection,
                                                      const std::string& id, const T* update) {
  if (update == nullptr) return errors::Plain(kEmptyIDOrUpdate);
  return UpdateByID(ctx, collection, id, *update);
}

}  // namespace svc::store
