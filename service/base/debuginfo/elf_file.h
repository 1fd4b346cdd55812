// An ELF file opened for symbolisation: its section headers (read once, a few KiB), and on demand
// the bytes of one section, its GNU build id, and the symbol that holds an address. Only 64-bit
// little-endian files are understood. Section contents are never mapped or loaded whole: readers
// stream them through a small window. A section whose header points outside the file reads as
// absent. Not thread-safe; open one per lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/debuginfo/source.h"

namespace svc::debuginfo {

struct Section {
  std::string name;
  std::uint32_t type = 0;    // SHT_*
  std::uint64_t flags = 0;   // SHF_*
  std::uint64_t offset = 0;  // in the file
  std::uint64_t size = 0;    // in the file
  std::uint32_t link = 0;    // the index of a related section (a symbol table's strings)
  std::uint64_t entry_size = 0;
};

class ElfFile {
 public:
  // At most this many section headers are read; a file with more is refused.
  static constexpr std::size_t kMaxSections = 1 << 14;
  // A compressed section claiming to inflate to more than this is treated as absent.
  static constexpr std::uint64_t kMaxInflatedSize = std::uint64_t{1} << 32;

  // nullptr when the file cannot be opened or is not a 64-bit little-endian ELF file with sane
  // section headers.
  [[nodiscard]] static std::unique_ptr<ElfFile> Open(const std::string& path);
  ~ElfFile();
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // The section of that name; nullptr when there is none.
  [[nodiscard]] const Section* Find(std::string_view name) const;
  // The bytes of a section (inflated when compressed with zlib); nullptr when it is absent, has
  // no bytes in the file, or cannot be read.
  [[nodiscard]] std::unique_ptr<Source> Bytes(std::string_view name) const;
  [[nodiscard]] std::unique_ptr<Source> Bytes(const Section* section) const;

  // The GNU build id in lower-case hexadecimal; empty when there is none.
  [[nodiscard]] std::string BuildId() const;

  // True when the file has a symbol table (.symtab) or a dynamic one (.dynsym).
  [[nodiscard]] bool HasSymbols() const;
  // The raw (mangled) name of the function or data symbol whose [value, value + size) holds the
  // link-time address, from .symtab, or .dynsym when there is no .symtab; the first such symbol
  // in table order. Empty when there is none.
  [[nodiscard]] std::string SymbolAt(std::uint64_t address) const;

 private:
  ElfFile(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}
  bool ReadSectionHeaders();
  const Section* SymbolTable() const;

  int fd_;
  std::uint64_t file_size_;
  std::vector<Section> sections_;
};

}  // namespace svc::debuginfo
