/*
 * Lends driver clients from a shared pool and makes sure they come back before the pool is
 * destroyed. Client holds one reference to the pool and each Lease another, so Disconnect just
 * drops the client's own and the last holder frees the driver's pool. Collection handles keep the
 * Client alive and lease from it per operation. The mutex guards the pool pointer alone, not the
 * waiting, the operations or the destruction. Release order matters throughout: collection object,
 * then driver client, then pool.
 */
#include "service/store/client.h"

#include <utility>

#include "service/document/bson_convert.h"
#include "service/store/driver.h"

namespace svc::store {

namespace detail {

// Ties the driver pool's lifetime to a shared_ptr count. PoolCreated and PoolDestroyed are called
// in pairs, the second after the driver pool is gone.
class Pool {
 public:
  explicit Pool(mongoc_client_pool_t* pool) : pool_(pool) { PoolCreated(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    // A Lease holds its reference until it has pushed its client back, so none is still out when
    // this runs.
    mongoc_client_pool_destroy(pool_);
    PoolDestroyed();
  }

  [[nodiscard]] mongoc_client_t* Pop() { return mongoc_client_pool_pop(pool_); }
  void Push(mongoc_client_t* client) { mongoc_client_pool_push(pool_, client); }

 private:
  mongoc_client_pool_t* pool_;
};

}  // namespace detail

namespace {

errors::Error Disconnected() { return errors::Plain("client is disconnected"); }

}  // namespace

errors::Error DriverError(const bson_error_t& error) { return errors::Plain(error.message); }

// Lease ---------------------------------------------------------------------------------------

Lease::Lease(std::shared_ptr<detail::Pool> pool, mongoc_client_t* client)
    : pool_(std::move(pool)), client_(client) {}

// Clears the source's client, so its destructor does not push the same one a second time.
Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), client_(std::exchange(other.client_, nullptr)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  // Without this check a self-assignment would give the client back and leave the lease empty.
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  // The push needs the pool, so it comes before the reference is dropped. An empty or moved-from
  // lease pushes nothing.
  if (client_ != nullptr) pool_->Push(std::exchange(client_, nullptr));
  pool_.reset();  // the last holder of a disconnected client's pool destroys it here
}

// CollectionLease -----------------------------------------------------------------------------

CollectionLease::CollectionLease(Lease lease, mongoc_collection_t* collection)
    : lease_(std::move(lease)), collection_(collection) {}

CollectionLease::CollectionLease(CollectionLease&& other) noexcept
    : lease_(std::move(other.lease_)), collection_(std::exchange(other.collection_, nullptr)) {}

CollectionLease& CollectionLease::operator=(CollectionLease&& other) noexcept {
  if (this != &other) {
    // Comes before the lease is assigned, because that assignment returns the old client to the
    // pool, where another thread may take it.
    if (collection_ != nullptr) mongoc_collection_destroy(collection_);
    lease_ = std::move(other.lease_);
    collection_ = std::exchange(other.collection_, nullptr);
  }
  return *this;
}

CollectionLease::~CollectionLease() {
  // The collection object belongs to the leased client: destroy it before the client goes back.
  if (collection_ != nullptr) mongoc_collection_destroy(collection_);
}

// Collection and Database ---------------------------------------------------------------------

Collection::Collection(std::shared_ptr<const Client> client, std::string database, std::string name)
    : client_(std::move(client)), database_(std::move(database)), name_(std::move(name)) {}

// On failure out keeps what it held. On success the assignment releases the former collection and
// its client. Opening the collection object does not contact the server, so a missing collection
// is not noticed here.
errors::Error Collection::Acquire(CollectionLease& out) const {
  Lease lease;
  if (errors::Error err = client_->Acquire(lease)) return err;
  mongoc_collection_t* collection =
      mongoc_client_get_collection(lease.get(), database_.c_str(), name_.c_str());
  out = CollectionLease(std::move(lease), collection);
  return nullptr;
}

Database::Database(std::shared_ptr<const Client> client, std::string name)
    : client_(std::move(client)), name_(std::move(name)) {}

::svc::store::Collection Database::Collection(std::string name) const {
  return ::svc::store::Collection(client_, name_, std::move(name));
}

// Client --------------------------------------------------------------------------------------

std::shared_ptr<Client> Client::Adopt(mongoc_client_pool_t* pool) {
  // make_shared needs a public constructor; the private tag type marks it as meant for this
  // function.
  return std::make_shared<Client>(Private{}, std::make_shared<detail::Pool>(pool));
}

Client::Client(Private, std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

Client::~Client() = default;

::svc::store::Database Client::Database(std::string name) const {
  // shared_from_this needs the Client to be owned by a shared_ptr, as Adopt arranges.
  return ::svc::store::Database(shared_from_this(), std::move(name));
}

errors::Error Client::Acquire(Lease& out) const {
  std::shared_ptr<detail::Pool> pool;
  {
    // Copies the reference under the lock. The copy keeps the pool alive while Pop waits, even if
    // Disconnect runs meanwhile, and a waiting thread does not block Disconnect or Connected.
    std::lock_guard lock(mutex_);
    pool = pool_;
  }
  if (pool == nullptr) return Disconnected();
  mongoc_client_t* client = pool->Pop();  // may wait for a free client: outside the lock
  // The driver returns null when a wait queue time-out is configured and runs out.
  if (client == nullptr) return errors::Plain("no client available in the pool");
  out = Lease(std::move(pool), client);
  return nullptr;
}

errors::Error Client::Ping() const {
  Lease lease;
  if (errors::Error err = Acquire(lease)) return err;
  const document::OwnedBson command(BCON_NEW("ping", BCON_INT32(1)));
  document::OwnedBson reply;
  bson_error_t error{};
  const bool ok = mongoc_client_read_command_with_opts(lease.get(), "admin", command.get(), nullptr,
                                                       nullptr, reply.get(), &error);
  return ok ? nullptr : DriverError(error);
}

void Client::Disconnect() {
  std::shared_ptr<detail::Pool> pool;
  {
    std::lock_guard lock(mutex_);
    // Leaves pool_ null, so a second call finds nothing to release. Destruction happens after the
    // lock is dropped, since shutting down the driver pool can take time and other callers need
    // the mutex.
    pool = std::move(pool_);
  }
  pool.reset();  // destroys the pool unless an operation in flight still holds it
}

// A snapshot: another thread may disconnect right after, so an operation still has to check the
// error from Acquire.
bool Client::Connected() const {
  std::lock_guard lock(mutex_);
  return pool_ != nullptr;
}

}  // namespace svc::store
