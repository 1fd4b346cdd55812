/*
 * The constructor opens the connection, and RoundTrip then sends one request and collects one
 * answer in the fixed buffer, taking its end from the Content-Length that Field finds in the head.
 * Every round trip fills the buffer from its start, so the previous answer must have been read
 * completely and its views are no longer valid. After a failed round trip the callers give the
 * client up, as the rest of an answer could still arrive.
 */
#include "bench/alloc/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

#include "service/base/text/ascii.h"
#include "service/base/text/decimal.h"
#include "tests/support/send_all.h"

namespace bench::alloc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The Content-Length of `head`, -1 when absent or not a number.
long ContentLength(std::string_view head) {
  const std::optional<long> length =
      svc::text::ParseDecimal<long>(RawClient::Field(head, "Content-Length"));
  return length.value_or(-1);
}

}  // namespace

RawClient::RawClient(int port) : buffer_(std::make_unique<char[]>(kBufferSize)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto until = Clock::now() + 5s;;) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time and makes every later
    // RoundTrip fail with the error set here.
    fd_ = -1;
    if (Clock::now() > until) {
      error_ = "cannot connect to the server";
      return;
    }
    std::this_thread::sleep_for(10ms);  // the listener task may still be opening its socket
  }
  // Sends small requests at once instead of holding them back to be merged, which would add
  // waiting time to the round trips.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::RoundTrip(std::string_view request, Answer& answer) {
  if (fd_ < 0) return false;  // error_ says why
  if (!testsupport::SendAll(fd_, request.data(), request.size())) return Fail("send failed");
  std::size_t used = 0;
  std::size_t head_end = std::string_view::npos;
  std::size_t total = 0;
  for (;;) {
    // Must come before recv: with no room left, recv would be asked for 0 bytes, return 0 and be
    // taken for a closed connection.
    if (used == kBufferSize) return Fail("answer larger than the buffer");
    const ssize_t n = ::recv(fd_, buffer_.get() + used, kBufferSize - used, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("connection closed by the server");
    used += static_cast<std::size_t>(n);
    const std::string_view data(buffer_.get(), used);
    if (head_end == std::string_view::npos) {
      // Searches from the start of the buffer after each read, because the blank line can be split
      // between two reads.
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string_view::npos) continue;
      const long length = ContentLength(data.substr(0, head_end + 2));
      if (length < 0) return Fail("answer without Content-Length");
      // The 4 is the blank-line marker: with head_end at 100 and a length of 42, the answer ends
      // at byte 146.
      total = head_end + 4 + static_cast<std::size_t>(length);
    }
    if (used < total) continue;
    // Only one request is outstanding, so extra bytes belong to no expected answer and would be
    // lost when the next call overwrites the buffer.
    if (used > total) return Fail("more bytes than one answer");
    answer.head = data.substr(0, head_end + 2);
    answer.body = data.substr(head_end + 4);
    // "HTTP/1.1 " takes 9 characters, so the code starts at index 9. More than 12 bytes means that
    // a character follows its three digits, where atoi stops.
    answer.status = data.size() > 12 ? std::atoi(buffer_.get() + 9) : 0;
    return true;
  }
}

std::string_view RawClient::Field(std::string_view head, std::string_view name) {
  // Starting at the first line end skips the status line. From here on, at is the line end before
  // the next field, and the loop stops at the one that closes the head.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t line = at + 2;
    std::size_t end = head.find("\r\n", line);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view field = head.substr(line, end - line);
    // The colon must follow the name directly, so a longer field name with the same beginning does
    // not match. The size test keeps that index in range.
    if (field.size() > name.size() && field[name.size()] == ':' &&
        svc::text::EqualFoldAscii(field.substr(0, name.size()), name)) {
      std::string_view value = field.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    at = end;
  }
  return {};
}

}  // namespace bench::alloc
