/*
 * Holds one response in memory, with no real connection behind it. Write, Flush and WriteHeaderNow
 * all pass through Commit first, which copies header_ into sent_ and closes the status to change;
 * later edits through Header() reach only the live copy. Write then tests failure, status and
 * declared length before it keeps bytes.
 */
#include "service/web/router/response_recorder.h"

#include <optional>

#include "service/base/text/decimal.h"
#include "service/web/router/string_view.h"

namespace svc::router {

http::fields& ResponseRecorder::Header() { return header_; }

void ResponseRecorder::WriteHeader(int status) {
  if (committed_ || status < 100 || status > 999) return;
  status_ = status;
}

bool ResponseRecorder::BodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

void ResponseRecorder::Commit() {
  if (committed_) return;
  committed_ = true;
  size_ = 0;
  sent_ = header_;
  auto it = sent_.find(http::field::content_length);
  if (it != sent_.end()) {
    if (std::optional<std::uint64_t> length =
            text::ParseDecimal<std::uint64_t>(ToStd(it->value()))) {
      declared_length_ = *length;
    } else {
      // An unparsable length is dropped from the sent copy and sets no limit.
      sent_.erase(http::field::content_length);
    }
  }
}

net::awaitable<void> ResponseRecorder::WriteHeaderNow() {
  Commit();
  co_return;
}

net::awaitable<bool> ResponseRecorder::Write(std::string_view data) {
  Commit();
  if (fail_ || !BodyAllowed()) co_return false;
  // Refused whole: with 5 declared and 3 held, 3 more would make 6.
  if (declared_length_ && body_.size() + data.size() > *declared_length_) co_return false;
  body_.append(data);
  size_ += static_cast<std::int64_t>(data.size());
  co_return true;
}

net::awaitable<bool> ResponseRecorder::Flush() {
  Commit();
  if (fail_) co_return false;
  ++flushes_;
  co_return true;
}

void ResponseRecorder::AddTrailer(std::string name, std::string value) {
  trailers_.emplace_back(std::move(name), std::move(value));
}

}  // namespace svc::router
