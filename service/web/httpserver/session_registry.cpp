#include "service/web/httpserver/session.h"

namespace svc::httpserver {

void SessionBase::set_state(State state) {
  if (state == state_) return;
  state_ = state;
  if (state == State::kWaiting) waiting_since_ = IODeadline::Now();
  if (state == State::kServing) {
    registry_.serving_.fetch_add(1, std::memory_order_acq_rel);
  } else {
    registry_.serving_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void SessionRegistry::Add(SessionBase* session) {
  session->next_ = head_;
  session->prev_ = nullptr;
  if (head_ != nullptr) head_->prev_ = session;
  head_ = session;
  ++size_;
}

void SessionRegistry::Remove(SessionBase* session) {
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
  if (session->state_ == SessionBase::State::kServing) {
    serving_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void SessionRegistry::CloseWaiting(std::int64_t since) {
  // Closing only cancels the session's pending operation: none is destroyed while we walk.
  for (SessionBase* s = head_; s != nullptr; s = s->next_) s->CloseIfWaiting(since);
}

void SessionRegistry::CloseExpired() {
  const std::int64_t now = IODeadline::Now();
  for (SessionBase* s = head_; s != nullptr; s = s->next_) s->CloseIfExpired(now);
}

}  // namespace svc::httpserver
