#include "service/web/client/connection_pool.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <vector>

namespace svc::client {

ConnectionPool& ConnectionPool::For(const net::any_io_executor& executor) {
  net::execution_context& context = net::query(executor, net::execution::context);
  return net::use_service<ConnectionPool>(context);
}

std::shared_ptr<Connection> ConnectionPool::Take(const std::string& key) {
  std::vector<Idle> stale;  // closed outside the lock
  std::shared_ptr<Connection> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.end(); it != idle_.begin() && found == nullptr;) {
      --it;
      if (it->key != key) continue;
      Idle entry = std::move(*it);
      it = idle_.erase(it);
      entry.timer->cancel();
      if (entry.connection->LooksAlive()) {
        found = std::move(entry.connection);
      } else {
        stale.push_back(std::move(entry));
      }
    }
  }
  for (Idle& entry : stale) entry.connection->Close();
  return found;
}

void ConnectionPool::Put(const std::string& key, std::shared_ptr<Connection> connection,
                         const net::any_io_executor& executor, std::size_t max_idle,
                         std::chrono::steady_clock::duration idle_timeout) {
  if (max_idle == 0) {
    connection->Close();
    return;
  }
  auto timer = std::make_shared<net::steady_timer>(executor, idle_timeout);
  std::shared_ptr<Connection> evicted;
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() >= max_idle) {
      evicted = std::move(idle_.front().connection);
      idle_.front().timer->cancel();
      idle_.pop_front();
    }
    serial = next_serial_++;
    idle_.push_back(Idle{serial, key, std::move(connection), timer});
    // Started under the lock so that a Take cannot cancel the timer before its wait begins.
    timer->async_wait([this, serial](const beast::error_code& ec) {
      if (!ec) Expire(serial);
    });
  }
  if (evicted) evicted->Close();
}

void ConnectionPool::Expire(std::uint64_t serial) {
  std::shared_ptr<Connection> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->serial != serial) continue;
      expired = std::move(it->connection);
      idle_.erase(it);
      break;
    }
  }
  if (expired) expired->Close();
}

std::size_t ConnectionPool::IdleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

void ConnectionPool::shutdown() {
  std::list<Idle> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle.swap(idle_);
  }
  for (Idle& entry : idle) {
    entry.timer->cancel();
    entry.connection->Close();
  }
}

}  // namespace svc::client
