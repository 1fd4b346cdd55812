#include "service/store/lease.h"

#include <mongoc/mongoc.h>

#include <optional>

namespace svc::store {
namespace {

using std::chrono::system_clock;

// The error code of a duplicate key: the upsert of a lease somebody else holds.
constexpr std::uint32_t kDuplicateKey = 11000;

std::int64_t Millis(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

system_clock::time_point FromMillis(std::int64_t ms) {
  return system_clock::time_point(std::chrono::milliseconds(ms));
}

// The database server's time, from its "hello" answer; nothing when it reports none.
std::optional<system_clock::time_point> ServerTime(mongoc_client_t* client) {
  bson_t command = BSON_INITIALIZER;
  BSON_APPEND_INT32(&command, "hello", 1);
  bson_t reply;
  bson_error_t error{};
  std::optional<system_clock::time_point> now;
  bson_iter_t iter;
  if (mongoc_client_command_simple(client, "admin", &command, nullptr, &reply, &error) &&
      bson_iter_init_find(&iter, &reply, "localTime") && BSON_ITER_HOLDS_DATE_TIME(&iter)) {
    now = FromMillis(bson_iter_date_time(&iter));
  }
  bson_destroy(&reply);
  bson_destroy(&command);
  return now;
}

// A collection object on a borrowed driver client (the lease needs the client for "hello").
struct Borrowed {
  Lease client;
  mongoc_collection_t* collection = nullptr;
  Borrowed() = default;
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() {
    if (collection != nullptr) mongoc_collection_destroy(collection);
  }
};

errors::Error Borrow(const Collection& collection, Borrowed& out) {
  if (errors::Error err = collection.client()->Acquire(out.client)) return err;
  out.collection = mongoc_client_get_collection(out.client.get(), collection.DatabaseName().c_str(),
                                                collection.Name().c_str());
  return nullptr;
}

void AppendText(bson_t* doc, const char* key, std::string_view text) {
  bson_append_utf8(doc, key, -1, text.data(), static_cast<int>(text.size()));
}

// Who holds the lease and until when, as stored.
errors::Error ReadHolder(mongoc_collection_t* collection, std::string_view name, LeaseGrant& out) {
  bson_t filter = BSON_INITIALIZER;
  AppendText(&filter, "_id", name);
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, &filter, opts, nullptr);
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, doc, "holder") && BSON_ITER_HOLDS_UTF8(&iter)) {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&iter, &length);
      out.holder.assign(text, length);
    }
    if (bson_iter_init_find(&iter, doc, "expires") && BSON_ITER_HOLDS_DATE_TIME(&iter)) {
      out.expires = FromMillis(bson_iter_date_time(&iter));
    }
  }
  bson_error_t error{};
  const bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(&filter);
  return failed ? DriverError(error) : nullptr;
}

}  // namespace

errors::Result<LeaseGrant> TakeLease(const Collection& collection, std::string_view name,
                                     std::string_view holder, std::chrono::milliseconds length) {
  Borrowed borrowed;
  if (errors::Error err = Borrow(collection, borrowed)) return err;
  LeaseGrant grant;
  std::optional<system_clock::time_point> server_now = ServerTime(borrowed.client.get());
  grant.server_clock = server_now.has_value();
  const system_clock::time_point now = server_now.value_or(system_clock::now());

  // Ours already, free since its time ran out, or never properly written: take it.
  bson_t filter = BSON_INITIALIZER;
  AppendText(&filter, "_id", name);
  bson_t any;
  bson_t choice;
  BSON_APPEND_ARRAY_BEGIN(&filter, "$or", &any);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &choice);
  AppendText(&choice, "holder", holder);
  bson_append_document_end(&any, &choice);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &choice);
  BCON_APPEND(&choice, "expires", "{", "$lte", BCON_DATE_TIME(Millis(now)), "}");
  bson_append_document_end(&any, &choice);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "2", &choice);
  BCON_APPEND(&choice, "expires", "{", "$not", "{", "$type", BCON_UTF8("date"), "}", "}");
  bson_append_document_end(&any, &choice);
  bson_append_array_end(&filter, &any);

  grant.expires = now + length;
  bson_t update = BSON_INITIALIZER;
  bson_t fields;
  BSON_APPEND_DOCUMENT_BEGIN(&update, "$set", &fields);
  AppendText(&fields, "holder", holder);
  BSON_APPEND_DATE_TIME(&fields, "expires", Millis(grant.expires));
  bson_append_document_end(&update, &fields);
  bson_t* opts = BCON_NEW("upsert", BCON_BOOL(true));

  bson_error_t error{};
  const bool ok = mongoc_collection_update_one(borrowed.collection, &filter, &update, opts,
                                               /*reply=*/nullptr, &error);
  bson_destroy(opts);
  bson_destroy(&update);
  bson_destroy(&filter);
  if (ok) {
    grant.held = true;
    grant.holder = std::string(holder);
    return grant;
  }
  if (error.code != kDuplicateKey) return DriverError(error);
  // The document exists and matched none of the choices: somebody else holds it.
  grant.expires = {};
  if (errors::Error err = ReadHolder(borrowed.collection, name, grant)) return err;
  return grant;
}

errors::Error GiveUpLease(const Collection& collection, std::string_view name,
                          std::string_view holder) {
  Borrowed borrowed;
  if (errors::Error err = Borrow(collection, borrowed)) return err;
  bson_t filter = BSON_INITIALIZER;
  AppendText(&filter, "_id", name);
  AppendText(&filter, "holder", holder);
  bson_t* update = BCON_NEW("$set", "{", "expires", BCON_DATE_TIME(0), "}");
  bson_error_t error{};
  const bool ok =
      mongoc_collection_update_one(borrowed.collection, &filter, update, nullptr, nullptr, &error);
  bson_destroy(update);
  bson_destroy(&filter);
  return ok ? nullptr : DriverError(error);
}

}  // namespace svc::store
