/*
 * Serves bounded reads of a section from a window that is refilled on demand. The number and
 * string readers take bytes through Next(), which calls Load() when offset_ lies outside the
 * window; Read() makes the same check itself and copies whole runs. Seek() and Skip() only move
 * offset_, so a jump reads nothing until the next byte is wanted. All share ok_, which stays false
 * after a failure until Reset().
 */
#include "service/base/debuginfo/cursor.h"

#include <algorithm>

namespace svc::debuginfo {

Cursor::Cursor(Source& source, std::size_t window)
    : source_(source), size_(source.Size()), window_size_(std::max<std::size_t>(window, 16)) {}

bool Cursor::Load() {
  if (!ok_ || offset_ >= size_) {
    ok_ = false;
    return false;
  }
  // Allocated at the first load, so a cursor that is never read holds no buffer.
  if (window_.empty()) window_.resize(window_size_);
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(window_size_, size_ - offset_));
  // A short read is accepted: the window then covers only the bytes got, and the next read beyond
  // them loads again.
  const std::size_t got = source_.ReadAt(offset_, std::span(window_).first(want));
  if (got == 0) {
    ok_ = false;
    return false;
  }
  window_start_ = offset_;
  window_end_ = offset_ + got;
  return true;
}

void Cursor::Seek(std::uint64_t offset) {
  if (offset > size_) {
    ok_ = false;
    return;
  }
  offset_ = offset;
}

void Cursor::Skip(std::uint64_t count) {
  // Compares with what is left because offset_ + count could wrap; offset_ never exceeds size_, so
  // the subtraction cannot.
  if (count > size_ - offset_) {
    ok_ = false;
    return;
  }
  offset_ += count;
}

std::uint8_t Cursor::U8() { return Next(); }
std::uint16_t Cursor::U16() { return static_cast<std::uint16_t>(Unsigned(2)); }
std::uint32_t Cursor::U32() { return static_cast<std::uint32_t>(Unsigned(4)); }
std::uint64_t Cursor::U64() { return Unsigned(8); }

std::uint64_t Cursor::Unsigned(int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes && i < 8; ++i) value |= std::uint64_t{Next()} << (8 * i);
  // Bytes gathered before a failure are dropped, so no partial number gets out.
  return ok_ ? value : 0;
}

bool Cursor::Read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if ((!ok_ || offset_ < window_start_ || offset_ >= window_end_) && !Load()) return false;
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, window_end_ - offset_));
    std::copy_n(window_.data() + (offset_ - window_start_), n, out.data() + done);
    offset_ += n;
    done += n;
  }
  return ok_;
}

std::uint64_t Cursor::Uleb() {
  std::uint64_t value = 0;
  // Ten groups of seven bits at most; the tenth, at shift 63, adds a single bit.
  for (int shift = 0; shift < 70; shift += 7) {
    const std::uint8_t byte = Next();
    if (!ok_) return 0;
    if (shift < 64) value |= std::uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
  ok_ = false;
  return 0;
}

std::int64_t Cursor::Sleb() {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    const std::uint8_t byte = Next();
    if (!ok_) return 0;
    if (shift < 64) value |= std::uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) {
      // Bit 0x40 of the last byte is the sign: a lone 0x7f fills bits 7 and up with ones, giving
      // -1. A shift of 64 or more would be undefined.
      if (shift + 7 < 64 && (byte & 0x40) != 0) value |= ~std::uint64_t{0} << (shift + 7);
      return static_cast<std::int64_t>(value);
    }
  }
  ok_ = false;
  return 0;
}

std::string Cursor::CString(std::size_t max_length) {
  std::string text;
  while (true) {
    const std::uint8_t byte = Next();
    if (!ok_) return std::string();
    if (byte == 0) return text;
    // Bytes over the limit are still consumed, so the cursor ends just after the NUL.
    if (text.size() < max_length) text += static_cast<char>(byte);
  }
}

void Cursor::SkipCString() {
  while (ok_ && Next() != 0) {
  }
}

}  // namespace svc::debuginfo
