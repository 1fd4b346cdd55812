// The document store client: one pool of MongoDB driver clients per process, shared by reference
// (std::shared_ptr<Client>) and safe for use from several threads; each operation borrows a driver
// client for its duration (Lease). Disconnect() ends the client for every later operation ("client
// is disconnected"); operations already in flight finish first, and the last one to end releases
// the pool. Database and Collection are cheap value handles naming what an operation works on.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "service/base/errors/error.h"

namespace svc::store {

class Client;

namespace detail {
// Owns a driver pool; destroyed (with the pool) when its last holder lets go.
class Pool;
}  // namespace detail

// One operation's driver client, popped from the pool and pushed back when the lease ends.
// Empty (false) when the client was disconnected. Move-only; not shared between threads.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<detail::Pool> pool, mongoc_client_t* client);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  [[nodiscard]] mongoc_client_t* get() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }

 private:
  void Release();

  std::shared_ptr<detail::Pool> pool_;
  mongoc_client_t* client_ = nullptr;
};

// A collection object of one operation, with the lease that backs it; released together.
class CollectionLease {
 public:
  CollectionLease() = default;
  CollectionLease(Lease lease, mongoc_collection_t* collection);
  CollectionLease(CollectionLease&& other) noexcept;
  CollectionLease& operator=(CollectionLease&& other) noexcept;
  CollectionLease(const CollectionLease&) = delete;
  CollectionLease& operator=(const CollectionLease&) = delete;
  ~CollectionLease();

  [[nodiscard]] mongoc_collection_t* get() const { return collection_; }

 private:
  Lease lease_;
  mongoc_collection_t* collection_ = nullptr;
};

// A collection of a database on a client. Copies share the client.
class Collection {
 public:
  Collection(std::shared_ptr<const Client> client, std::string database, std::string name);

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] const std::string& DatabaseName() const { return database_; }
  [[nodiscard]] const std::shared_ptr<const Client>& client() const { return client_; }

  // Borrows a driver client and opens this collection on it; fails with "client is disconnected"
  // after Disconnect().
  [[nodiscard]] errors::Error Acquire(CollectionLease& out) const;

 private:
  std::shared_ptr<const Client> client_;
  std::string database_;
  std::string name_;
};

// A database on a client. Copies share the client.
class Database {
 public:
  Database(std::shared_ptr<const Client> client, std::string name);

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] ::svc::store::Collection Collection(std::string name) const;

 private:
  std::shared_ptr<const Client> client_;
  std::string name_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Takes ownership of a driver pool created by the caller (error API version 2 already set).
  [[nodiscard]] static std::shared_ptr<Client> Adopt(mongoc_client_pool_t* pool);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  [[nodiscard]] ::svc::store::Database Database(std::string name) const;

  // Borrows a driver client; waits while the pool is at its maximum size. An empty lease and the
  // error "client is disconnected" after Disconnect().
  [[nodiscard]] errors::Error Acquire(Lease& out) const;

  // {ping: 1} on the admin database with the client's read preference; waits for a suitable
  // server at most the server selection time-out. The driver's error text on failure.
  [[nodiscard]] errors::Error Ping() const;

  // Ends the client: later operations fail; the pool (its connections and monitoring threads) is
  // released now, or when the last operation in flight ends. Idempotent; cannot fail.
  void Disconnect();

  [[nodiscard]] bool Connected() const;

 private:
  struct Private {};

 public:
  Client(Private, std::shared_ptr<detail::Pool> pool);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<detail::Pool> pool_;  // null once disconnected
};

// The text of a driver error as an error value.
[[nodiscard]] errors::Error DriverError(const bson_error_t& error);

}  // namespace svc::store
