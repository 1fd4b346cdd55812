/*
 * Keeps idle connections in one vector, in the order they became idle, and hands them out from the
 * back. Put appends an entry and makes sure that one timer wait is pending. Sweep closes what has
 * expired and starts the next wait only while entries remain, so the timer stops after a sweep
 * that leaves the pool empty. The flag sweeping_ tells whether a wait is pending.
 */
#include "service/web/client/connection_pool.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace svc::client {
namespace {

constexpr std::chrono::seconds kSweepInterval{1};

}  // namespace

ConnectionPool& ConnectionPool::For(const net::any_io_executor& executor) {
  net::execution_context& context = net::query(executor, net::execution::context);
  return net::use_service<ConnectionPool>(context);
}

std::shared_ptr<Connection> ConnectionPool::Take(std::string_view key) {
  const auto now = std::chrono::steady_clock::now();
  // Walking down from the back finds the newest match first, and an erase at i shifts only entries
  // already visited, so the next index stays right.
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].key != key) continue;
    std::shared_ptr<Connection> connection = std::move(idle_[i].connection);
    const bool fresh = idle_[i].expires > now;
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    if (fresh && connection->LooksAlive()) return connection;
    connection->Close();
  }
  return nullptr;
}

void ConnectionPool::Put(std::string key, std::shared_ptr<Connection> connection,
                         const net::any_io_executor& executor, std::size_t max_idle,
                         std::chrono::steady_clock::duration idle_timeout) {
  if (max_idle == 0) {
    connection->Close();
    return;
  }
  // The limit counts the connections of all keys together, so a Put for one host can close the
  // oldest connection of another.
  if (idle_.size() >= max_idle) {
    idle_.front().connection->Close();
    idle_.erase(idle_.begin());
  }
  idle_.push_back(
      Idle{std::move(key), std::move(connection), std::chrono::steady_clock::now() + idle_timeout});
  // Setting a new expiry would cancel the pending wait, so a Put during one leaves the timer
  // alone.
  if (sweeping_) return;
  if (!sweeper_) sweeper_.emplace(executor);
  sweeping_ = true;
  sweeper_->expires_after(kSweepInterval);
  sweeper_->async_wait([this](const beast::error_code& ec) {
    sweeping_ = false;
    if (!ec) Sweep();
  });
}

void ConnectionPool::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(idle_, [now](Idle& entry) {
    if (entry.expires > now) return false;
    entry.connection->Close();
    return true;
  });
  if (idle_.empty()) return;
  sweeping_ = true;
  sweeper_->expires_after(kSweepInterval);
  sweeper_->async_wait([this](const beast::error_code& ec) {
    sweeping_ = false;
    if (!ec) Sweep();
  });
}

void ConnectionPool::shutdown() {
  // Every service of the context still exists now, the timer's among them.
  sweeper_.reset();
  sweeping_ = false;
  for (Idle& entry : idle_) entry.connection->Close();
  idle_.clear();
}

}  // namespace svc::client
