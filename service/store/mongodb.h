// NewMongoDB: the process's document store client from the Mongo settings, checked with a ping.
// Returns the client and a clean-up that disconnects it, or an error: "创建Mongo客户端错误: ..."
// for unusable settings, "Mongo客户端Ping错误: ..." when no server answers (the client made for
// the ping is disconnected before NewMongoDB returns). Nothing is logged here.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "service/base/errors/result.h"
#include "service/config/config.h"
#include "service/store/client.h"

namespace svc::store {

[[nodiscard]] errors::Result<errors::Built<std::shared_ptr<Client>>> NewMongoDB(
    const config::Mongo& settings);

// What NewMongoDB would refuse in the settings before contacting anything: an Addr the driver
// cannot use (its error, worded as NewMongoDB words it), or null. Resolves nothing, connects
// nowhere (a mongodb+srv:// seed list is only resolved by NewMongoDB).
[[nodiscard]] errors::Error CheckMongoSettings(const config::Mongo& settings);

// What a server says of itself in its "buildInfo" answer.
struct ServerInfo {
  std::string version;           // "version": the MongoDB version it answers as
  std::string ferretdb_version;  // "ferretdbVersion" ("v1.24.2"): given by FerretDB only
};

// Asks the server of the settings for its "buildInfo" on a client of its own, made and ended
// here, waiting at most `timeout` for a server (or less, when Addr says so). The error of an
// unusable Addr (worded as NewMongoDB words it), or the driver's error when no server answered.
[[nodiscard]] errors::Result<ServerInfo> AskServerInfo(const config::Mongo& settings,
                                                       std::chrono::milliseconds timeout);

// The heartbeat interval used when the settings give 0 (the driver's default for pooled clients).
inline constexpr std::int32_t kDefaultHeartbeatMS = 10000;

namespace detail {

struct URIDeleter {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};
using URI = std::unique_ptr<mongoc_uri_t, URIDeleter>;

// The connection string Addr with the pool size, heartbeat interval and idle time of the settings
// written over whatever Addr says about them. The driver's error for an unusable Addr.
[[nodiscard]] errors::Result<URI> MongoURI(const config::Mongo& settings);

// The pool size given to the driver: PoolSize, with 0 (no limit) and sizes beyond the driver's
// range mapped to the largest size it takes.
[[nodiscard]] std::int32_t PoolLimit(std::uint64_t pool_size);

}  // namespace detail
}  // namespace svc::store
