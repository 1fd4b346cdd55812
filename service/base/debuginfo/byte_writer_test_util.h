// Builds DWARF and ELF bytes by hand for the tests of this folder: little-endian numbers,
// LEB128, strings, and lengths patched in once their content is written.
#pragma once

#include <cstdint>
#include <string>

namespace svc::debuginfo::testing {

class ByteWriter {
 public:
  ByteWriter& U8(std::uint64_t v) { return Unsigned(v, 1); }
  ByteWriter& U16(std::uint64_t v) { return Unsigned(v, 2); }
  ByteWriter& U32(std::uint64_t v) { return Unsigned(v, 4); }
  ByteWriter& U64(std::uint64_t v) { return Unsigned(v, 8); }
  ByteWriter& Unsigned(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bytes_ += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  ByteWriter& Uleb(std::uint64_t v) {
    do {
      std::uint8_t byte = v & 0x7f;
      v >>= 7;
      if (v != 0) byte |= 0x80;
      bytes_ += static_cast<char>(byte);
    } while (v != 0);
    return *this;
  }
  ByteWriter& Sleb(std::int64_t v) {
    while (true) {
      const std::uint8_t byte = v & 0x7f;
      v >>= 7;
      const bool done = (v == 0 && (byte & 0x40) == 0) || (v == -1 && (byte & 0x40) != 0);
      bytes_ += static_cast<char>(done ? byte : byte | 0x80);
      if (done) return *this;
    }
  }
  ByteWriter& Str(const std::string& text) {
    bytes_ += text;
    bytes_ += '\0';
    return *this;
  }
  ByteWriter& Raw(const std::string& raw) {
    bytes_ += raw;
    return *this;
  }

  // A 32-bit length to fill in later with Finish(mark): everything written after it.
  std::size_t Length() {
    const std::size_t mark = bytes_.size();
    U32(0);
    return mark;
  }
  ByteWriter& Finish(std::size_t mark) { return Patch(mark, bytes_.size() - mark - 4); }
  ByteWriter& Patch(std::size_t at, std::uint64_t v, int bytes = 4) {
    for (int i = 0; i < bytes; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace svc::debuginfo::testing
