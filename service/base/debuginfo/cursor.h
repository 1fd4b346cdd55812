// A reader of a section's bytes through a small window: little-endian integers, LEB128 numbers,
// NUL-terminated strings, forward and backward jumps. Every read is bounded by the section's
// size: a read past its end (or one the source cannot serve) fails the cursor, gives 0 or an empty
// string, and leaves it failed, so a parser over hostile bytes checks ok() where it matters and
// can never read without a bound. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "service/base/debuginfo/source.h"

namespace svc::debuginfo {

class Cursor {
 public:
  static constexpr std::size_t kWindow = 16 * 1024;
  static constexpr std::size_t kSmallWindow = 256;

  // Reads source, which must outlive the cursor, from offset 0 on, through a window of that many
  // bytes (small for a few scattered reads, large for a stream).
  explicit Cursor(Source& source, std::size_t window = kWindow);

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  // True when the cursor has failed or stands at the end of the section.
  [[nodiscard]] bool AtEnd() const { return !ok_ || offset_ >= size_; }

  // Moves to offset (at most the size: further fails).
  void Seek(std::uint64_t offset);
  void Skip(std::uint64_t count);
  // Clears a failure and moves to offset: for independent reads (one string of a table after
  // another) through one window.
  void Reset(std::uint64_t offset) {
    ok_ = true;
    Seek(offset);
  }
  void Fail() { ok_ = false; }

  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::uint64_t U64();
  // An unsigned little-endian number of 1 to 8 bytes.
  std::uint64_t Unsigned(int bytes);
  // Copies the next out.size() bytes; false (and failed) when the section ends first.
  bool Read(std::span<std::uint8_t> out);
  // A section offset: 8 bytes in the 64-bit DWARF format, else 4.
  std::uint64_t Offset(bool dwarf64) { return dwarf64 ? U64() : U32(); }
  // LEB128; bits beyond 64 are dropped, a number longer than 10 bytes fails.
  std::uint64_t Uleb();
  std::int64_t Sleb();
  // The bytes up to the next NUL (which is consumed), at most max_length of them kept; fails when
  // the section ends first.
  std::string CString(std::size_t max_length = 4096);
  void SkipCString();

 private:
  // Makes byte offset_ available in the window; false (and failed) past the end.
  bool Load();
  std::uint8_t Next() {
    if (!ok_ || offset_ < window_start_ || offset_ >= window_end_) {
      if (!Load()) return 0;
    }
    return window_[offset_++ - window_start_];
  }

  Source& source_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  bool ok_ = true;
  std::size_t window_size_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::uint64_t window_end_ = 0;
};

}  // namespace svc::debuginfo
