#include <boost/asio/post.hpp>
#include <vector>

#include "service/web/httpserver/session.h"

namespace svc::httpserver {

void SessionRegistry::Add(SessionBase* session) {
  std::lock_guard lock(mutex_);
  session->next_ = head_;
  session->prev_ = nullptr;
  if (head_ != nullptr) head_->prev_ = session;
  head_ = session;
  ++size_;
}

void SessionRegistry::Remove(SessionBase* session) {
  std::lock_guard lock(mutex_);
  if (session->prev_ != nullptr) {
    session->prev_->next_ = session->next_;
  } else if (head_ == session) {
    head_ = session->next_;
  } else {
    return;  // not registered
  }
  if (session->next_ != nullptr) session->next_->prev_ = session->prev_;
  session->prev_ = session->next_ = nullptr;
  --size_;
}

std::size_t SessionRegistry::CloseWaitingAndCountServing() {
  std::size_t serving = 0;
  std::vector<std::shared_ptr<SessionBase>> waiting;
  {
    std::lock_guard lock(mutex_);
    for (SessionBase* s = head_; s != nullptr; s = s->next_) {
      if (s->state() == SessionBase::State::kServing) {
        ++serving;
        continue;
      }
      // A session being destroyed (its destructor waits on this mutex) cannot be locked.
      if (std::shared_ptr<SessionBase> alive = s->weak_from_this().lock()) {
        waiting.push_back(std::move(alive));
      }
    }
  }
  // Outside the lock: dropping the last reference destroys a session, which takes the lock.
  for (auto& session : waiting) {
    boost::asio::post(session->strand(), [session] { session->CloseIfWaiting(); });
  }
  return serving;
}

std::size_t SessionRegistry::CloseExpired() {
  std::vector<std::shared_ptr<SessionBase>> expired;
  const std::int64_t now = IODeadline::Now();
  {
    std::lock_guard lock(mutex_);
    for (SessionBase* s = head_; s != nullptr; s = s->next_) {
      if (!s->deadline_.Passed(now)) continue;
      if (std::shared_ptr<SessionBase> alive = s->weak_from_this().lock()) {
        expired.push_back(std::move(alive));
      }
    }
  }
  for (auto& session : expired) {
    boost::asio::post(session->strand(), [session] { session->CloseIfExpired(); });
  }
  return expired.size();
}

std::size_t SessionRegistry::Size() {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace svc::httpserver
