// How one answer goes on the wire, without a socket. Until the answer is committed the handler
// sets its status and fields; after that they are frozen. Body bytes are buffered (up to
// kBufferSize); Next gives, for each write, the bytes that frame it: the head the first time, the
// buffered bytes and the caller's data, chunk sizes, and the last chunk with the trailers. The
// framing (length, chunked, close-delimited or none) is decided once, when the head is built: a
// declared Content-Length is kept (bytes beyond it are refused); an answer complete when its head
// is built gets its exact length; otherwise HTTP/1.1 answers are chunked and HTTP/1.0 ones end with
// the connection. HEAD answers never carry a body, nor do 1xx, 204 and 304 (nor a length: 1xx,
// 204). After a failed write every later write is refused. Not thread-safe; reused per request.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace svc::httpserver {

namespace http = boost::beast::http;

class AnswerFramer {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  enum class Phase {
    kOpen,       // status and fields may change
    kCommitted,  // status and fields frozen; the head has not gone out
    kHeadSent,   // the head went out; body bytes follow as the framing says
    kFailed,     // a write failed: nothing more goes out
  };

  enum class Framing {
    kUndecided,  // the head has not been built
    kLength,     // Content-Length, declared by the handler or counted
    kChunked,
    kClose,  // the body ends with the connection (HTTP/1.0 without a length)
    kNone,   // no body: HEAD, 1xx, 204, 304
  };

  // What goes out next, in order: head (and chunk size), buffered bytes, data, chunk end (and last
  // chunk); `total` bytes in all. The buffers point into the framer and the caller's data, and
  // stay valid until the next call that changes the framer.
  struct Pieces {
    std::array<boost::asio::const_buffer, 4> buffers;
    std::size_t total = 0;
  };

  // Prepares for the next request: its HTTP version (11 for 1.1), whether it is a HEAD request and
  // whether the client allows the connection to stay open.
  void Reset(unsigned version, bool head, bool keep_alive);
  // Gives the body buffer to the loop's spare buffers; the next Reset takes one back.
  void LendBuffer();

  // The fields of the answer; after commit, a copy whose changes have no effect.
  http::fields& Header();
  // Sets the status before commit; ignored after it, or when not within 100..999.
  void SetStatus(int status);
  [[nodiscard]] int Status() const { return status_; }
  // Body bytes taken since commit; -1 before it.
  [[nodiscard]] std::int64_t Size() const { return size_; }
  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] Framing framing() const { return framing_; }

  // Freezes status and fields; reads a declared Content-Length (an invalid one is dropped, and so
  // is any length of a 1xx or 204). Later calls do nothing.
  void Commit();

  // Commits, then takes body bytes that fit the buffer: true; false when refused (failed, a status
  // without a body, beyond the declared length, or an abandoned answer that would reach it);
  // nullopt when they would overflow the buffer: then they must go out through Next.
  std::optional<bool> Take(std::string_view data);

  // The next write: the head when it has not gone out (building it decides the framing), the
  // buffered bytes and `data` (bytes that Take left), framed. `final`: the chain has ended, so a
  // head not yet out can carry the exact length, and a chunked body gets its last chunk.
  // `shutting_down` turns keep-alive off when the head is built. Commits first.
  Pieces Next(std::string_view data, bool final, bool shutting_down);
  // After the write of Next's pieces: the buffer is free again, or the answer has failed.
  void Sent(bool ok);

  [[nodiscard]] bool HeadSentWithEmptyBuffer() const {
    return phase_ == Phase::kHeadSent && buffer_.empty();
  }

  void AddTrailer(std::string name, std::string value);
  // Marks a committed answer as broken off: it is never completed (no last chunk, never its
  // declared length) and the connection closes after it. Before commit: nothing happens.
  void Abandon();
  [[nodiscard]] bool Abandoned() const { return abandoned_; }
  [[nodiscard]] bool Failed() const { return phase_ == Phase::kFailed; }

  // Whether the connection may serve another request once the answer is out.
  [[nodiscard]] bool KeepAlive();
  // True when the answer was abandoned and its end can only be told by the client as a reset: it
  // went out close-delimited.
  [[nodiscard]] bool NeedsReset() const { return abandoned_ && framing_ == Framing::kClose; }

 private:
  void AppendHead(bool final, bool shutting_down);

  http::fields header_;
  http::fields shadow_;
  bool shadow_ready_ = false;
  int status_ = 200;
  std::int64_t size_ = -1;
  Phase phase_ = Phase::kOpen;
  Framing framing_ = Framing::kUndecided;
  bool close_ = false;
  bool abandoned_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t body_bytes_ = 0;
  std::string buffer_;
  std::string head_;
  std::vector<std::pair<std::string, std::string>> trailers_;
  unsigned version_ = 11;
  bool head_request_ = false;
};

}  // namespace svc::httpserver
