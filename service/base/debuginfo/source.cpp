/*
 * Offers one way to read bytes by offset from a file range, from memory or from a zlib stream
 * inside a file. Each ReadAt clips the request to the source's size and returns the count it
 * delivered, so a short count is the sign of the end, an I/O error or corrupt data. The
 * file-backed sources neither duplicate nor close their descriptor, which must stay open while
 * they are read. ZlibSource can only inflate forwards, so its reads change its state and their
 * order decides the cost.
 */
#include "service/base/debuginfo/source.h"

#include <elf.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace svc::debuginfo {
namespace {

// Reads up to out.size() bytes of fd at offset; fewer at the end of the file or on an error.
std::size_t ReadFile(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the descriptor's own position alone, so several sources can share one
    // descriptor.
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    // An interrupted call is repeated and a partial read goes on from done; the end of the file or
    // another error stops the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t offset, std::uint64_t size)
      : fd_(fd), offset_(offset), size_(size) {}

  std::uint64_t Size() const override { return size_; }

  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset >= size_) return 0;
    // The check above keeps size_ - offset from wrapping. With size 100, a read of 16 bytes at 90
    // gives 10.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
    return ReadFile(fd_, offset_ + offset, out.first(n));
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t size_;
};

class MemorySource final : public Source {
 public:
  // Keeps a view, not a copy: the caller's bytes must outlive the source.
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t Size() const override { return bytes_.size(); }

  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - offset);
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string_view bytes_;
};

// A zlib stream inflated front to back. The last kHistory bytes made are kept, so that a reader
// stepping back a little (a unit's entry read again from its start) does not start over; a read
// further behind inflates the stream again from its start.
class ZlibSource final : public Source {
 public:
  static constexpr std::size_t kChunk = 16 * 1024;
  static constexpr std::size_t kHistory = 64 * 1024;

  ZlibSource(int fd, std::uint64_t stream_offset, std::uint64_t stream_size, std::uint64_t size)
      : fd_(fd), stream_offset_(stream_offset), stream_size_(stream_size), size_(size) {}

  ~ZlibSource() override {
    if (started_) inflateEnd(&stream_);
  }

  ZlibSource(const ZlibSource&) = delete;
  ZlibSource& operator=(const ZlibSource&) = delete;

  std::uint64_t Size() const override { return size_; }

  // A read starting in the history copies from there and then inflates the rest; one ahead of
  // position_ inflates and drops the bytes between; one behind the history restarts.
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset >= size_) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
    std::size_t done = 0;
    if (started_ && offset < position_ &&
        position_ - offset <= std::min<std::uint64_t>(position_, kHistory)) {
      // With position_ at 70000, a read of 16384 bytes at 60000 takes 10000 from the history and
      // inflates 6384 more. Offsets below 4464 have been overwritten by then.
      done = static_cast<std::size_t>(std::min<std::uint64_t>(want, position_ - offset));
      FromHistory(offset, out.first(done));
    } else if (!started_ || offset < position_) {
      if (!Restart()) return 0;
    }
    // Runs only when nothing came from the history, so done is 0 here. n is clipped so that
    // position_ stops exactly at offset.
    while (position_ < offset + done) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, offset + done - position_));
      if (Inflate(std::span(scratch_).first(n)) == 0) return done;
    }
    while (done < want) {
      const std::size_t n = Inflate(out.subspan(done, want - done));
      if (n == 0) break;
      done += n;
    }
    return done;
  }

 private:
  bool Restart() {
    // The old state must be released before the memset wipes the pointers to it.
    if (started_) inflateEnd(&stream_);
    // Zeroed allocator fields make zlib use its default allocator.
    std::memset(&stream_, 0, sizeof stream_);
    started_ = inflateInit(&stream_) == Z_OK;
    // The buffers are allocated on the first read, not on construction; on later restarts the
    // sizes are unchanged.
    input_.resize(kChunk);
    scratch_.resize(kChunk);
    history_.resize(kHistory);
    consumed_ = 0;
    position_ = 0;
    ended_ = false;
    return started_;
  }

  // Copies the made bytes at [offset, offset + out.size()), which lie in the history.
  void FromHistory(std::uint64_t offset, std::span<std::uint8_t> out) {
    // A range that wraps round the ring is copied in pieces: 1000 bytes at 65000 are 536 from slot
    // 65000, then 464 from slot 0.
    for (std::size_t done = 0; done < out.size();) {
      const std::size_t at = static_cast<std::size_t>((offset + done) % kHistory);
      const std::size_t n = std::min(out.size() - done, kHistory - at);
      std::memcpy(out.data() + done, history_.data() + at, n);
      done += n;
    }
  }

  // from is the output offset of made[0].
  void Remember(std::span<const std::uint8_t> made, std::uint64_t from) {
    if (made.size() > kHistory) {
      // Only the last kHistory bytes can be kept. from moves on by the number dropped, so that
      // each byte still lands in its own slot.
      from += made.size() - kHistory;
      made = made.last(kHistory);
    }
    for (std::size_t done = 0; done < made.size();) {
      const std::size_t at = static_cast<std::size_t>((from + done) % kHistory);
      const std::size_t n = std::min(made.size() - done, kHistory - at);
      std::memcpy(history_.data() + at, made.data() + done, n);
      done += n;
    }
  }

  // Inflates into out; returns the bytes made (0 at the stream's end or on a corrupt stream).
  std::size_t Inflate(std::span<std::uint8_t> out) {
    // next_in and avail_in are left alone, so input not used up by the previous call is consumed
    // first.
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    while (stream_.avail_out > 0 && !ended_) {
      // The refill is limited to what is left of the stream, so bytes after the section are never
      // fed to zlib.
      if (stream_.avail_in == 0) {
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(input_.size(), stream_size_ - consumed_));
        const std::size_t got =
            ReadFile(fd_, stream_offset_ + consumed_, std::span(input_).first(n));
        // The file gave nothing, or the stream is used up. ended_ stays false and the bytes made
        // so far are still returned.
        if (got == 0) break;
        consumed_ += got;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(got);
      }
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc != Z_OK) ended_ = true;  // the end, or a corrupt stream: nothing more comes out
    }
    const std::size_t made = out.size() - stream_.avail_out;
    // Must come before position_ moves, as it needs the offset at which these bytes start.
    Remember(out.first(made), position_);
    position_ += made;
    return made;
  }

  int fd_;
  std::uint64_t stream_offset_;
  std::uint64_t stream_size_;
  // The size the header claims, and the limit for reads: a longer stream is cut here, a shorter
  // one makes reads fall short.
  std::uint64_t size_;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> history_;  // byte p of the output at [p % kHistory]
  z_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
  std::uint64_t consumed_ = 0;  // bytes of the stream read from the file
  std::uint64_t position_ = 0;  // bytes inflated
};

}  // namespace

std::unique_ptr<Source> FileRange(int fd, std::uint64_t offset, std::uint64_t size) {
  return std::make_unique<FileSource>(fd, offset, size);
}

std::unique_ptr<Source> CompressedFileRange(int fd, std::uint64_t offset,
                                            std::uint64_t size_in_file, std::uint64_t max_size) {
  Elf64_Chdr header;
  // Also keeps size_in_file - sizeof header below from wrapping.
  if (size_in_file < sizeof header) return nullptr;
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(&header), sizeof header);
  if (ReadFile(fd, offset, bytes) != sizeof header) return nullptr;
  // An excessive claim is refused here, before anything is inflated.
  if (header.ch_type != ELFCOMPRESS_ZLIB || header.ch_size > max_size) return nullptr;
  return std::make_unique<ZlibSource>(fd, offset + sizeof header, size_in_file - sizeof header,
                                      header.ch_size);
}

std::unique_ptr<Source> MemoryRange(std::string_view bytes) {
  return std::make_unique<MemorySource>(bytes);
}

}  // namespace svc::debuginfo
