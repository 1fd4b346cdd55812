// Buffers lent to a thread while nobody there needs them: connections that wait for their next
// request lend their read and answer buffers, a relay borrows one for the length of an answer.
// The memory follows the requests in progress, not the open connections. Thread-local (each event
// loop has its own, no lock); each thread keeps at most kKept of each kind, none larger than
// kLargest, and frees the rest.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace svc::buffers {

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

  // A spare buffer for the length of a scope: taken when made, given back when destroyed.
  class Lent {
   public:
    Lent() : buffer_(Take()) {}
    ~Lent() { Give(buffer_); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

    [[nodiscard]] Buffer& get() { return buffer_; }

   private:
    Buffer buffer_;
  };

 private:
  static std::vector<Buffer>& Spares() {
    thread_local std::vector<Buffer> spares;
    return spares;
  }
};

}  // namespace svc::buffers
