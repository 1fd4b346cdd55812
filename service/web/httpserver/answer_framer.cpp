#include "service/web/httpserver/answer_framer.h"

#include <boost/beast/core/string.hpp>

#include "service/base/buffers/spare_buffers.h"
#include "service/base/wire/field_lines.h"
#include "service/web/httpserver/wire_format.h"
#include "service/web/router/string_view.h"

namespace svc::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;

void AnswerFramer::Reset(unsigned version, bool head, bool keep_alive) {
  header_.clear();
  shadow_.clear();
  shadow_ready_ = false;
  status_ = 200;
  size_ = -1;
  phase_ = Phase::kOpen;
  framing_ = Framing::kUndecided;
  close_ = !keep_alive;
  abandoned_ = false;
  declared_.reset();
  body_bytes_ = 0;
  if (buffer_.capacity() < kBufferSize) {
    buffer_ = buffers::SpareBuffers<std::string>::Take();
    buffer_.reserve(kBufferSize);
  }
  buffer_.clear();
  trailers_.clear();
  version_ = version;
  head_request_ = head;
}

void AnswerFramer::LendBuffer() { buffers::SpareBuffers<std::string>::Give(buffer_); }

http::fields& AnswerFramer::Header() {
  if (phase_ == Phase::kOpen) return header_;
  if (!shadow_ready_) {
    shadow_ = header_;
    shadow_ready_ = true;
  }
  return shadow_;
}

void AnswerFramer::SetStatus(int status) {
  if (phase_ != Phase::kOpen || status < 100 || status > 999) return;
  status_ = status;
}

void AnswerFramer::Commit() {
  if (phase_ != Phase::kOpen) return;
  phase_ = Phase::kCommitted;
  size_ = 0;
  if (auto it = header_.find(http::field::content_length); it != header_.end()) {
    // 1xx and 204 answers carry no length at all (RFC 9110 §8.6). A 304's stays: it gives the
    // length of what a 200 would carry, and no reader takes it for a body.
    if (status_ < 200 || status_ == 204) {
      header_.erase(http::field::content_length);
      return;
    }
    declared_ = ParseContentLength(router::ToStd(it->value()));
    if (!declared_) header_.erase(http::field::content_length);
  }
}

std::optional<bool> AnswerFramer::Take(std::string_view data) {
  Commit();
  if (Failed() || !BodyAllowedForStatus(status_)) return false;
  if (declared_ && body_bytes_ + data.size() > *declared_) return false;
  // An abandoned answer of declared length must stay short of it.
  if (abandoned_ && declared_ && body_bytes_ + data.size() >= *declared_) return false;
  const bool kept = head_request_ || buffer_.size() + data.size() <= kBufferSize;
  if (!kept) return std::nullopt;
  body_bytes_ += data.size();
  size_ += static_cast<std::int64_t>(data.size());
  if (!head_request_) buffer_.append(data);
  return true;
}

void AnswerFramer::AppendHead(bool final, bool shutting_down) {
  header_.erase(http::field::transfer_encoding);
  if (auto c = header_.find(http::field::connection); c != header_.end()) {
    if (beast::iequals(c->value(), "close")) close_ = true;
    header_.erase(http::field::connection);
  }
  if (shutting_down) close_ = true;
  // The exact length goes out when the answer is complete now and no trailers need chunks; a
  // HEAD answer gives it only when the handler wrote what a GET would carry.
  bool counted = false;
  if (head_request_ || !BodyAllowedForStatus(status_)) {
    framing_ = Framing::kNone;
    counted = !declared_ && BodyAllowedForStatus(status_) && final && trailers_.empty() &&
              body_bytes_ > 0;
  } else if (declared_) {
    framing_ = Framing::kLength;
  } else if (final && trailers_.empty()) {
    framing_ = Framing::kLength;
    counted = true;
  } else if (version_ >= 11) {
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kClose;
    close_ = true;
  }
  AppendStatusLine(head_, status_);
  if (header_.find(http::field::date) == header_.end()) {
    head_.append("Date: ");
    head_.append(HttpDate());
    head_.append("\r\n");
  }
  wire::AppendFields(head_, header_);
  if (counted) AppendContentLength(head_, body_bytes_);
  if (framing_ == Framing::kChunked) head_.append("Transfer-Encoding: chunked\r\n");
  if (close_) {
    head_.append("Connection: close\r\n");
  } else if (version_ < 11) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
  phase_ = Phase::kHeadSent;
}

AnswerFramer::Pieces AnswerFramer::Next(std::string_view data, bool final, bool shutting_down) {
  Commit();
  body_bytes_ += data.size();
  size_ += static_cast<std::int64_t>(data.size());
  head_.clear();
  if (phase_ == Phase::kCommitted) AppendHead(final, shutting_down);
  const bool body = framing_ != Framing::kNone;
  const bool chunked = framing_ == Framing::kChunked;
  const std::size_t body_size = body ? buffer_.size() + data.size() : 0;
  if (chunked && body_size > 0) AppendChunkSize(head_, body_size);
  const std::size_t chunk_head_end = head_.size();
  if (chunked && final) {
    if (body_size > 0) head_.append("\r\n");
    head_.append("0\r\n");
    for (const auto& [name, value] : trailers_) wire::AppendField(head_, name, value);
    head_.append("\r\n");
  } else if (chunked && body_size > 0) {
    head_.append("\r\n");
  }
  return Pieces{{
                    net::buffer(head_.data(), chunk_head_end),
                    net::buffer(body ? buffer_.data() : nullptr, body ? buffer_.size() : 0),
                    net::buffer(body ? data.data() : nullptr, body ? data.size() : 0),
                    net::buffer(head_.data() + chunk_head_end, head_.size() - chunk_head_end),
                },
                head_.size() + body_size};
}

void AnswerFramer::Sent(bool ok) {
  buffer_.clear();
  if (!ok) {
    phase_ = Phase::kFailed;
    close_ = true;
  }
}

void AnswerFramer::AddTrailer(std::string name, std::string value) {
  trailers_.emplace_back(std::move(name), std::move(value));
}

void AnswerFramer::Abandon() {
  if (phase_ == Phase::kOpen) return;
  abandoned_ = true;
  close_ = true;
}

bool AnswerFramer::KeepAlive() {
  if (framing_ == Framing::kLength && declared_ && body_bytes_ < *declared_) {
    close_ = true;  // the client would wait for the missing bytes
  }
  return !Failed() && !close_;
}

}  // namespace svc::httpserver
