// UpdateEach: one pass over a whole collection that rewrites documents in bulk. The documents are
// read through a single cursor, `batch` at a time; for each one the caller decides whether to
// update it; the updates go out as unordered bulk writes of at most `batch` operations, on the
// same driver client as the cursor (a pass borrows one client, whatever the pool's size). Memory
// stays at one batch of reads and one of writes, whatever the collection's size.
// Stateless; safe from several threads.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>

#include "service/base/contextx/context.h"
#include "service/base/errors/result.h"
#include "service/document/value.h"
#include "service/store/client.h"

namespace svc::store {

// What a pass did; the server's counts are summed over its bulk writes.
struct BulkReport {
  std::int64_t read = 0;      // documents read
  std::int64_t sent = 0;      // updates sent
  std::int64_t matched = 0;   // updates whose filter matched a document
  std::int64_t modified = 0;  // documents the updates changed
  std::int64_t failed = 0;    // updates the server refused one by one
};

// The update a pass makes to one document, by the rule of UpdateByID (update.h): a document of
// the fields to set, or an update document whose top-level keys begin with "$".
using Update = document::Value;

// What a pass asks its caller (one object; bson_t's alignment keeps it out of std::function).
class UpdateEachHooks {
 public:
  virtual ~UpdateEachHooks() = default;
  // Called for every document read: the update it wants, sent to the document by its "_id" read
  // as text (ReadText) as UpdateByID sends one; nothing to leave the document alone. An error
  // ends the pass before the next bulk write.
  [[nodiscard]] virtual errors::Result<std::optional<Update>> Decide(const bson_t& doc) = 0;
  // Called for every update the server refused on its own (the others of its batch went ahead),
  // with the id it was sent to and the server's message.
  virtual void Refused(const std::string& /*id*/, const std::string& /*message*/) {}
  // Asked before every bulk write; an error ends the pass there.
  [[nodiscard]] virtual errors::Error MayWrite() { return nullptr; }
  // Told after every bulk write how far the pass has come.
  virtual void Progress(const BulkReport& /*report*/) {}
};

// Reads every document of `collection` with `projection` (a document; null for whole documents)
// in batches of `batch` (at least 1) and writes the updates `hooks.Decide` asks for in bulk writes
// of at most `batch` operations. The updates must give the same result when sent twice: a batch
// with refused updates is sent again one update at a time to tell each refusal apart (see
// bulk.cpp). Returns the report of a pass that read to the end; the error of
// the read, of a whole bulk write (a lost connection, an unusable update), of a hook, or
// "context deadline exceeded" when the deadline of ctx passed before the pass began. A pass that
// ends early keeps what its earlier bulk writes did.
[[nodiscard]] errors::Result<BulkReport> UpdateEach(const contextx::Context& ctx,
                                                    const Collection& collection,
                                                    const document::Value& projection,
                                                    std::int32_t batch, UpdateEachHooks& hooks);

}  // namespace svc::store
