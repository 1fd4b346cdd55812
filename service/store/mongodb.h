// NewMongoDB: the process's document store client from the Mongo settings, checked with a ping.
// Returns the client, a clean-up that disconnects it, and an error: "创建Mongo客户端错误: ..." for
// unusable settings (no client, no clean-up), "Mongo客户端Ping错误: ..." when no server answers
// (no client, but the clean-up). Nothing is logged here.
#pragma once

#include <mongoc/mongoc.h>

#include <functional>
#include <memory>

#include "service/base/errors/error.h"
#include "service/config/config.h"
#include "service/store/client.h"

namespace svc::store {

// Releases what a constructor holds; takes no arguments and never fails.
using Cleanup = std::function<void()>;

struct NewMongoDBResult {
  std::shared_ptr<Client> client;
  Cleanup cleanup;
  errors::Error err;
};

[[nodiscard]] NewMongoDBResult NewMongoDB(const config::Mongo& settings);

// The heartbeat interval used when the settings give 0 (the driver's default for pooled clients).
inline constexpr std::int32_t kDefaultHeartbeatMS = 10000;

namespace detail {

struct URIDeleter {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};
using URI = std::unique_ptr<mongoc_uri_t, URIDeleter>;

// The connection string Addr with the pool size, heartbeat interval and idle time of the settings
// written over whatever Addr says about them. Null and the driver's error for an unusable Addr.
[[nodiscard]] URI MongoURI(const config::Mongo& settings, errors::Error& err);

// The pool size given to the driver: PoolSize, with 0 (no limit) and sizes beyond the driver's
// range mapped to the largest size it takes.
[[nodiscard]] std::int32_t PoolLimit(std::uint64_t pool_size);

}  // namespace detail
}  // namespace svc::store
