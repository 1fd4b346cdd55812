// The limit of the refresh design: the same reads and the same serial updates made directly with
// the C driver, no layers. Usage: refresh_peer <mongodb uri> <database>.
// It includes nothing of the service on purpose, so it is the baseline the service's layers are
// measured against: the documents and the driver's objects are freed by hand (bson_destroy,
// mongoc_*_destroy), not through the service's owners such as OwnedBson.
// Prints "seconds=<wall> max_rss_kib=<peak>".
#include <mongoc/mongoc.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// The sortable name, or false when the last "-" part is not a 64-bit decimal integer.
bool Sortable(const std::string& name, std::string& out) {
  std::size_t dash = name.rfind('-');
  if (dash == std::string::npos) return false;
  std::string last = name.substr(dash + 1);
  std::size_t digits = !last.empty() && last[0] == '+' ? 1 : 0;
  if (digits == last.size()) return false;
  for (std::size_t i = digits; i < last.size(); ++i) {
    if (last[i] < '0' || last[i] > '9') return false;
  }
  errno = 0;
  long long number = std::strtoll(last.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%03lld", number);
  out = name.substr(0, dash + 1) + buffer;
  return true;
}

std::string Text(const bson_iter_t& it) {
  if (BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  if (BSON_ITER_HOLDS_OID(&it)) {
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&it), hex);
    return hex;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <mongodb uri> <database>\n", argv[0]);
    return 2;
  }
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(argv[1]);
  mongoc_collection_t* collection = mongoc_client_get_collection(client, argv[2], "node");
  const auto start = std::chrono::steady_clock::now();

  bson_t* pipeline = BCON_NEW("pipeline", "[", "{", "$project", "{", "id", BCON_INT32(1), "name",
                              BCON_INT32(1), "}", "}", "]");
  bson_t* options = BCON_NEW("allowDiskUse", BCON_BOOL(true));
  mongoc_cursor_t* cursor =
      mongoc_collection_aggregate(collection, MONGOC_QUERY_NONE, pipeline, options, nullptr);
  std::vector<std::pair<std::string, std::string>> pending;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t id, name;
    std::string id_text = bson_iter_init_find(&id, doc, "_id") ? Text(id) : "";
    std::string name_text = bson_iter_init_find(&name, doc, "name") ? Text(name) : "";
    std::string sortable;
    if (Sortable(name_text, sortable))
      pending.emplace_back(std::move(id_text), std::move(sortable));
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) {
    std::fprintf(stderr, "%s\n", error.message);
    return 1;
  }
  mongoc_cursor_destroy(cursor);

  for (const auto& [id, sortable] : pending) {
    bson_t* filter = BCON_NEW("_id", BCON_UTF8(id.c_str()));
    bson_t* update = BCON_NEW("$set", "{", "_name", BCON_UTF8(sortable.c_str()), "}");
    if (!mongoc_collection_update_one(collection, filter, update, nullptr, nullptr, &error)) {
      std::fprintf(stderr, "%s\n", error.message);
    }
    bson_destroy(filter);
    bson_destroy(update);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f max_rss_kib=%ld\n", elapsed.count(), usage.ru_maxrss);

  bson_destroy(pipeline);
  bson_destroy(options);
  mongoc_collection_destroy(collection);
  mongoc_client_destroy(client);
  mongoc_cleanup();
  return 0;
}
