// Where the bytes of one ELF section come from: a range of an open file read with pread, the
// zlib stream of a compressed section inflated as far as a read needs, or memory (tests). Nothing
// is mapped and nothing is loaded whole: a read copies the bytes asked for into the caller's
// buffer, so the memory a reader costs is its own buffer, whatever the section's size.
// Not thread-safe (a source keeps its position); each lookup opens its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace svc::debuginfo {

class Source {
 public:
  virtual ~Source() = default;
  // The number of bytes of the section.
  [[nodiscard]] virtual std::uint64_t Size() const = 0;
  // Copies the bytes from offset on into out; returns how many were copied: fewer than asked at
  // the end of the section, or when the file cannot be read or the stream is corrupt.
  [[nodiscard]] virtual std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// size bytes of the file fd from offset on. The descriptor is borrowed: it must outlive the
// source.
[[nodiscard]] std::unique_ptr<Source> FileRange(int fd, std::uint64_t offset, std::uint64_t size);

// An ELF compressed section (SHF_COMPRESSED): size_in_file bytes of fd from offset on, that is the
// 64-bit compression header and a zlib stream. Reads inflate the stream from its start as far as
// they need, discarding what comes before; the last 64 KiB made are kept, and a read further back
// starts over. nullptr when the header is unreadable, names another algorithm than zlib, or
// claims more than max_size bytes.
[[nodiscard]] std::unique_ptr<Source> CompressedFileRange(int fd, std::uint64_t offset,
                                                          std::uint64_t size_in_file,
                                                          std::uint64_t max_size);

// The bytes of a buffer that outlives the source.
[[nodiscard]] std::unique_ptr<Source> MemoryRange(std::string_view bytes);

}  // namespace svc::debuginfo
