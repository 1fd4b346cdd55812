/*
 * Takes, renews and ends leases by reading the highest-numbered term document of a lease and
 * writing at most one term of its own. TakeLease fixes "now" once, reads the latest term, and then
 * reports another's running term, extends the asker's own, or inserts the next number, where a
 * duplicate key means that another taker was first. GiveUpLease moves the expiry into the past
 * instead of deleting, so that the numbering goes on. Each call borrows one driver client and
 * keeps it until it returns.
 */
#include "service/store/lease.h"

#include <mongoc/mongoc.h>

#include <optional>

#include "service/store/update.h"

namespace svc::store {
namespace {

using std::chrono::system_clock;

// The error code of a duplicate key: the upsert of a lease somebody else holds.
constexpr std::uint32_t kDuplicateKey = 11000;

// Whole milliseconds are all that a BSON date can hold; a finer part is cut off, so 1500.9 ms is
// stored as 1500.
std::int64_t Millis(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

system_clock::time_point FromMillis(std::int64_t ms) {
  return system_clock::time_point(std::chrono::milliseconds(ms));
}

// The database server's time, from its "hello" answer; nothing when it reports none or refuses
// the command. The driver's error when the server cannot be reached at all.
errors::Result<std::optional<system_clock::time_point>> ServerTime(mongoc_client_t* client) {
  document::OwnedBson command;
  BSON_APPEND_INT32(command.get(), "hello", 1);
  document::OwnedBson reply;
  bson_error_t error{};
  std::optional<system_clock::time_point> now;
  bson_iter_t iter;
  const bool ok =
      mongoc_client_command_simple(client, "admin", command.get(), nullptr, reply.get(), &error);
  if (ok && bson_iter_init_find(&iter, reply.get(), "localTime") &&
      BSON_ITER_HOLDS_DATE_TIME(&iter)) {
    now = FromMillis(bson_iter_date_time(&iter));
  }
  // A refusal has the server's error domain because the client pool uses error API version 2; it
  // leaves "now" empty and the caller falls back to its own clock.
  if (!ok && error.domain != MONGOC_ERROR_SERVER) return DriverError(error);
  return now;
}

// A collection object on a borrowed driver client (the lease needs the client for "hello").
struct Borrowed {
  // Given back after the destructor's body has run, so the collection object is destroyed while
  // its client is still ours.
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

std::string TermID(std::string_view name, std::int64_t term) {
  return std::string(name) + "#" + std::to_string(term);
}

// The stored state of one term.
struct Term {
  std::int64_t number = 0;  // 0: no term stored
  std::string holder;
  system_clock::time_point expires;
};

// The latest term of the lease (only among the terms after `after`, when given), or none.
errors::Result<Term> LatestTerm(mongoc_collection_t* collection, std::string_view name,
                                std::int64_t after = -1) {
  document::OwnedBson filter;
  AppendText(filter.get(), "lease", name);
  if (after >= 0) BCON_APPEND(filter.get(), "term", "{", "$gt", BCON_INT64(after), "}");
  const document::OwnedBson opts(
      BCON_NEW("sort", "{", "term", BCON_INT32(-1), "}", "limit", BCON_INT64(1)));
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(collection, filter.get(), opts.get(), nullptr);
  Term term;
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t iter;
    // A missing field or one of another type keeps its default: number 0 then reads as no term,
    // and an unset expiry is the epoch, long past.
    if (bson_iter_init_find(&iter, doc, "term") && BSON_ITER_HOLDS_NUMBER(&iter)) {
      term.number = bson_iter_as_int64(&iter);
    }
    if (bson_iter_init_find(&iter, doc, "holder") && BSON_ITER_HOLDS_UTF8(&iter)) {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&iter, &length);
      term.holder.assign(text, length);
    }
    if (bson_iter_init_find(&iter, doc, "expires") && BSON_ITER_HOLDS_DATE_TIME(&iter)) {
      term.expires = FromMillis(bson_iter_date_time(&iter));
    }
  }
  // mongoc_cursor_next also returns false on failure; only the cursor's error tells that from an
  // empty result, and it must be asked before the cursor is destroyed.
  bson_error_t error{};
  const bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  if (failed) return DriverError(error);
  return term;
}

// Sets the expiry of `holder`'s term; false when the term is not its.
errors::Result<bool> SetExpiry(mongoc_collection_t* collection, std::string_view name,
                               std::int64_t term, std::string_view holder,
                               system_clock::time_point expires) {
  document::OwnedBson filter;
  AppendText(filter.get(), "_id", TermID(name, term));
  AppendText(filter.get(), "holder", holder);
  const document::OwnedBson update(
      BCON_NEW("$set", "{", "expires", BCON_DATE_TIME(Millis(expires)), "}"));
  document::OwnedBson reply;
  bson_error_t error{};
  const bool ok = mongoc_collection_update_one(collection, filter.get(), update.get(), nullptr,
                                               reply.get(), &error);
  // Matched, not modified: writing an expiry equal to the stored one changes nothing but is still
  // a success.
  const bool matched = ok && detail::ReplyCount(*reply, "matchedCount") > 0;
  if (!ok) return DriverError(error);
  return matched;
}

void Describe(const Term& term, LeaseGrant& grant) {
  grant.term = term.number;
  grant.holder = term.holder;
  grant.expires = term.expires;
}

}  // namespace

errors::Result<LeaseGrant> TakeLease(const Collection& collection, std::string_view name,
                                     std::string_view holder, std::chrono::milliseconds length,
                                     const clock::Clock& clock) {
  Borrowed borrowed;
  if (errors::Error err = Borrow(collection, borrowed)) return err;
  LeaseGrant grant;
  errors::Result<std::optional<system_clock::time_point>> server_now =
      ServerTime(borrowed.client.get());
  if (!server_now) return server_now.error();
  grant.server_clock = server_now->has_value();
  const system_clock::time_point now = server_now->value_or(clock.Wall());

  errors::Result<Term> latest = LatestTerm(borrowed.collection, name);
  if (!latest) return latest.error();
  Describe(*latest, grant);
  // An expiry equal to now counts as over: with expires at 10000 ms the term runs at 9999 and is
  // free at 10000.
  const bool running = latest->number > 0 && latest->expires > now;
  if (running && latest->holder != holder) return grant;  // another's, still running

  if (running) {
    // Ours: renew it, then make sure nobody started a newer term in the meantime.
    errors::Result<bool> renewed =
        SetExpiry(borrowed.collection, name, latest->number, holder, now + length);
    if (!renewed) return renewed.error();
    // The term may have run out after "now" was read, letting another taker insert a higher
    // number; the renewed document would then belong to a superseded term.
    errors::Result<Term> newer = LatestTerm(borrowed.collection, name, latest->number);
    if (!newer) return newer.error();
    if (newer->number > 0) {
      Describe(*newer, grant);
      return grant;
    }
    // False when the term's document was gone by the time of the update; the grant then still
    // shows the state read first.
    grant.held = *renewed;
    if (grant.held) grant.expires = now + length;
    return grant;
  }

  // Nobody holds it: start the next term. Of several takers, one insert wins.
  const std::int64_t term = latest->number + 1;
  document::OwnedBson doc;
  AppendText(doc.get(), "_id", TermID(name, term));
  AppendText(doc.get(), "lease", name);
  BSON_APPEND_INT64(doc.get(), "term", term);
  AppendText(doc.get(), "holder", holder);
  BSON_APPEND_DATE_TIME(doc.get(), "expires", Millis(now + length));
  bson_error_t error{};
  const bool inserted =
      mongoc_collection_insert_one(borrowed.collection, doc.get(), nullptr, nullptr, &error);
  if (!inserted) {
    if (error.code != kDuplicateKey) return DriverError(error);
    errors::Result<Term> winner = LatestTerm(borrowed.collection, name);
    if (!winner) return winner.error();
    Describe(*winner, grant);
    return grant;
  }
  grant.held = true;
  Describe(Term{term, std::string(holder), now + length}, grant);
  // The ended terms are of no further use.
  document::OwnedBson ended;
  // Only lower numbers go, so the new term stays to number the next one from. A failed deletion is
  // ignored: LatestTerm looks at the highest number and passes over what is left.
  AppendText(ended.get(), "lease", name);
  BCON_APPEND(ended.get(), "term", "{", "$lt", BCON_INT64(term), "}");
  (void)mongoc_collection_delete_many(borrowed.collection, ended.get(), nullptr, nullptr, nullptr);
  return grant;
}

errors::Error GiveUpLease(const Collection& collection, std::string_view name,
                          std::string_view holder) {
  Borrowed borrowed;
  if (errors::Error err = Borrow(collection, borrowed)) return err;
  errors::Result<Term> latest = LatestTerm(borrowed.collection, name);
  if (!latest) return latest.error();
  if (latest->number == 0 || latest->holder != holder) return nullptr;
  // The epoch lies before now, so the next TakeLease finds the term ended. A result of false, the
  // document no longer matching, is not an error.
  errors::Result<bool> ended =
      SetExpiry(borrowed.collection, name, latest->number, holder, FromMillis(0));
  return ended ? nullptr : ended.error();
}

}  // namespace svc::store
