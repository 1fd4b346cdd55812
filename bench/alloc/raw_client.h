// The benchmark's HTTP client: one keep-alive connection to 127.0.0.1 on a raw socket with a fixed
// buffer, so a round trip allocates nothing. It sends a request as given and reads one whole
// answer, which must carry a Content-Length. Used by one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace bench::alloc {

// An answer as read; the views point into the client's buffer until its next round trip.
struct Answer {
  int status = 0;
  std::string_view head;  // status line and header fields
  std::string_view body;
};

class RawClient {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Connects, trying for up to 5 s (the server may still be opening its socket); when that fails
  // every round trip fails.
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends the request and reads its whole answer; false (with error()) when that fails.
  bool RoundTrip(std::string_view request, Answer& answer);

  [[nodiscard]] const char* error() const { return error_; }

  // The value of the header field `name` (case-insensitive) in `head`, empty when absent.
  [[nodiscard]] static std::string_view Field(std::string_view head, std::string_view name);

 private:
  bool Fail(const char* error) {
    error_ = error;
    return false;
  }

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  const char* error_ = "";
};

}  // namespace bench::alloc
