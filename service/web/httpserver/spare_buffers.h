// Buffers lent to an event loop's thread by connections that wait for their next request, and
// taken back by connections that have one to serve: the memory follows the requests in progress,
// not the open connections. Thread-local (each loop has its own, no lock); each thread keeps at
// most kKept of each kind, none larger than kLargest, and frees the rest.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace svc::httpserver {

template <class Buffer>
class SpareBuffers {
 public:
  static constexpr std::size_t kKept = 64;
  static constexpr std::size_t kLargest = 1 << 16;

  // A spare buffer with its capacity, or a new empty one.
  static Buffer Take() {
    std::vector<Buffer>& spares = Spares();
    if (spares.empty()) return Buffer();
    Buffer buffer = std::move(spares.back());
    spares.pop_back();
    return buffer;
  }

  // Takes the buffer's storage (leaving it empty, without capacity); its contents are dropped.
  static void Give(Buffer& buffer) {
    Buffer taken = std::move(buffer);
    buffer = Buffer();
    std::vector<Buffer>& spares = Spares();
    if (taken.capacity() > 0 && taken.capacity() <= kLargest && spares.size() < kKept) {
      taken.clear();
      spares.push_back(std::move(taken));
    }
  }

 private:
  static std::vector<Buffer>& Spares() {
    thread_local std::vector<Buffer> spares;
    return spares;
  }
};

}  // namespace svc::httpserver
