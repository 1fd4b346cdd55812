#include "service/store/mongodb.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "service/document/bson_convert.h"
#include "service/store/driver.h"

namespace svc::store {
namespace detail {

std::int32_t PoolLimit(std::uint64_t pool_size) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // The driver stores maxPoolSize=0 but then hands out a single client; "no limit" is the
  // largest size instead.
  if (pool_size == 0 || pool_size > kLargest) return static_cast<std::int32_t>(kLargest);
  return static_cast<std::int32_t>(pool_size);
}

errors::Result<URI> MongoURI(const config::Mongo& settings) {
  bson_error_t error{};
  URI uri(mongoc_uri_new_with_error(settings.Addr.c_str(), &error));
  if (uri == nullptr) return DriverError(error);
  // The heartbeat needs a positive interval: 0 falls back to the driver's default. 1..65535 s
  // are all above the driver's 500 ms minimum and within its 32-bit range.
  const std::int32_t heartbeat_ms =
      settings.HeartbeatInterval == 0
          ? kDefaultHeartbeatMS
          : static_cast<std::int32_t>(settings.HeartbeatInterval) * 1000;
  // maxIdleTimeMS 0 means no limit. The C driver parses it but never closes idle connections.
  const auto idle_ms = static_cast<std::int32_t>(settings.MaxConnIdleTime) * 1000;
  struct {
    const char* name;
    std::int32_t value;
  } const options[] = {
      {MONGOC_URI_MAXPOOLSIZE, PoolLimit(settings.PoolSize)},
      {MONGOC_URI_HEARTBEATFREQUENCYMS, heartbeat_ms},
      {MONGOC_URI_MAXIDLETIMEMS, idle_ms},
  };
  for (const auto& option : options) {
    if (!mongoc_uri_set_option_as_int32(uri.get(), option.name, option.value)) {
      return errors::Plain("cannot set " + std::string(option.name) + "=" +
                           std::to_string(option.value));
    }
  }
  return uri;
}

}  // namespace detail

namespace {

errors::Error CreationError(const errors::Error& cause) {
  return errors::Plain("创建Mongo客户端错误: " + cause->Detailed());
}

}  // namespace

errors::Error CheckMongoSettings(const config::Mongo& settings) {
  detail::EnsureDriver();
  errors::Result<detail::URI> uri = detail::MongoURI(settings);
  return uri ? nullptr : CreationError(uri.error());
}

errors::Result<ServerInfo> AskServerInfo(const config::Mongo& settings,
                                         std::chrono::milliseconds timeout) {
  detail::EnsureDriver();
  errors::Result<detail::URI> uri = detail::MongoURI(settings);
  if (!uri) return CreationError(uri.error());
  // Every wait bounded: finding a server, connecting, and the answer (a server that hangs).
  const auto bound = static_cast<std::int32_t>(timeout.count());
  for (const char* option : {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, MONGOC_URI_CONNECTTIMEOUTMS,
                             MONGOC_URI_SOCKETTIMEOUTMS}) {
    const std::int32_t wait = mongoc_uri_get_option_as_int32(uri->get(), option, bound);
    mongoc_uri_set_option_as_int32(uri->get(), option, wait > 0 ? std::min(wait, bound) : bound);
  }
  // A single-threaded client: one connection, no monitoring threads, ended before returning.
  bson_error_t error{};
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri->get(), &error);
  if (client == nullptr) return CreationError(DriverError(error));
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  document::OwnedBson command;
  BSON_APPEND_INT32(command.get(), "buildInfo", 1);
  document::OwnedBson reply;
  const bool ok =
      mongoc_client_command_simple(client, "admin", command.get(), nullptr, reply.get(), &error);
  ServerInfo info;
  if (ok) {
    bson_iter_t iter;
    for (const auto& [key, out] : {std::pair{"version", &info.version},
                                   std::pair{"ferretdbVersion", &info.ferretdb_version}}) {
      if (bson_iter_init_find(&iter, reply.get(), key) && BSON_ITER_HOLDS_UTF8(&iter)) {
        *out = bson_iter_utf8(&iter, nullptr);
      }
    }
  }
  mongoc_client_destroy(client);
  if (!ok) return DriverError(error);
  return info;
}

errors::Result<errors::Built<std::shared_ptr<Client>>> NewMongoDB(const config::Mongo& settings) {
  detail::EnsureDriver();
  auto creation_error = [](const errors::Error& cause) { return CreationError(cause); };

  errors::Result<detail::URI> uri = detail::MongoURI(settings);
  if (!uri) return creation_error(uri.error());

  bson_error_t error{};
  // Creating the pool resolves a mongodb+srv:// seed list; no server is contacted yet.
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri->get(), &error);
  if (pool == nullptr) return creation_error(DriverError(error));
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_max_size(pool,
                              static_cast<std::uint32_t>(detail::PoolLimit(settings.PoolSize)));
  std::shared_ptr<Client> client = Client::Adopt(pool);

  if (errors::Error ping = client->Ping()) {
    // Nobody gets this client: release its pool (connections, monitoring threads) now.
    client->Disconnect();
    return errors::Plain("Mongo客户端Ping错误: " + ping->Detailed());
  }
  // Destroying a driver pool cannot fail, so "mongo close error" has no occasion here.
  errors::Cleanup cleanup = [client] { client->Disconnect(); };
  return errors::Built<std::shared_ptr<Client>>{std::move(client), std::move(cleanup)};
}

}  // namespace svc::store
