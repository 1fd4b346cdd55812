/*
 * Reads 64-bit little-endian ELF files: section bytes, the build id, and the symbol covering an
 * address. Open() loads the section headers and names once into sections_, and the other methods
 * work from that list, fetching bytes through fd_ only when asked. Sections keep their position in
 * the file's table, since headers refer to each other by index.
 */
#include "service/base/debuginfo/elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "service/base/debuginfo/cursor.h"

namespace svc::debuginfo {
namespace {

constexpr std::size_t kMaxSectionName = 256;
constexpr std::uint32_t kMaxBuildIdSize = 64;

bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  // Subtracting avoids overflow: offset 10 with size 2^64 - 5 would add up to 5 and seem to fit.
  return offset <= limit && size <= limit - offset;
}

template <class T>
bool ReadStruct(Cursor& in, T& out) {
  // Copies the bytes with no swapping, so T must be a plain struct and the host little-endian like
  // the files accepted below.
  return in.Read(std::span(reinterpret_cast<std::uint8_t*>(&out), sizeof out));
}

}  // namespace

std::unique_ptr<ElfFile> ElfFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // From here the object owns the descriptor, so a failure below closes it through the destructor.
  std::unique_ptr<ElfFile> file(new ElfFile(fd, static_cast<std::uint64_t>(status.st_size)));
  if (!file->ReadSectionHeaders()) return nullptr;
  return file;
}

ElfFile::~ElfFile() { ::close(fd_); }

bool ElfFile::ReadSectionHeaders() {
  std::unique_ptr<Source> whole = FileRange(fd_, 0, file_size_);
  Cursor in(*whole);
  Elf64_Ehdr header;
  if (!ReadStruct(in, header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff == 0) {
    return false;
  }
  // Section 0 holds the count and the index of the names' section when they do not fit.
  Elf64_Shdr first;
  in.Seek(header.e_shoff);
  if (!ReadStruct(in, first)) return false;
  const std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  const std::uint64_t names_index =
      header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
  // Limits count before it is multiplied and used to reserve memory, and makes names_index valid
  // for sections_.
  if (count == 0 || count > kMaxSections || names_index >= count ||
      !Within(header.e_shoff, count * sizeof(Elf64_Shdr), file_size_)) {
    return false;
  }
  std::vector<std::uint32_t> name_offsets;
  name_offsets.reserve(count);
  sections_.reserve(count);
  // Back to section 0, which is stored too so that indexes match the file's.
  in.Seek(header.e_shoff);
  for (std::uint64_t i = 0; i < count; ++i) {
    Elf64_Shdr raw;
    if (!ReadStruct(in, raw)) return false;
    Section section;
    section.type = raw.sh_type;
    section.flags = raw.sh_flags;
    section.offset = raw.sh_offset;
    // NOBITS sections such as .bss have a size in memory but no bytes in the file.
    section.size = raw.sh_type == SHT_NOBITS ? 0 : raw.sh_size;
    section.link = raw.sh_link;
    section.entry_size = raw.sh_entsize;
    // A section reaching past the file stays in the list, emptied, so that later indexes do not
    // shift.
    if (!Within(section.offset, section.size, file_size_)) section.size = 0;
    name_offsets.push_back(raw.sh_name);
    sections_.push_back(std::move(section));
  }
  const Section& names = sections_[names_index];
  std::unique_ptr<Source> name_bytes = FileRange(fd_, names.offset, names.size);
  if (name_bytes == nullptr) return false;
  Cursor name_in(*name_bytes);
  // Names need a second pass because the section holding them may come after those it names.
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    name_in.Reset(name_offsets[i]);
    sections_[i].name = name_in.CString(kMaxSectionName);
  }
  return true;
}

const Section* ElfFile::Find(std::string_view name) const {
  for (const Section& section : sections_) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

std::unique_ptr<Source> ElfFile::Bytes(std::string_view name) const { return Bytes(Find(name)); }

std::unique_ptr<Source> ElfFile::Bytes(const Section* section) const {
  if (section == nullptr || section->size == 0) return nullptr;
  // For a compressed section, size is what it takes in the file; kMaxInflatedSize limits what it
  // may expand to.
  if ((section->flags & SHF_COMPRESSED) != 0) {
    return CompressedFileRange(fd_, section->offset, section->size, kMaxInflatedSize);
  }
  return FileRange(fd_, section->offset, section->size);
}

std::string ElfFile::BuildId() const {
  for (const Section& section : sections_) {
    if (section.type != SHT_NOTE || (section.flags & SHF_COMPRESSED) != 0) continue;
    std::unique_ptr<Source> bytes = Bytes(&section);
    if (bytes == nullptr) continue;
    Cursor in(*bytes);
    while (!in.AtEnd()) {
      const std::uint32_t name_size = in.U32();
      const std::uint32_t desc_size = in.U32();
      const std::uint32_t type = in.U32();
      const std::uint64_t name_at = in.offset();
      // Name and descriptor are padded to 4 bytes, so 5 takes 8. In 32 bits, a size of 0xffffffff
      // would wrap when 3 is added.
      in.Skip((std::uint64_t{name_size} + 3) / 4 * 4);
      const std::uint64_t desc_at = in.offset();
      in.Skip((std::uint64_t{desc_size} + 3) / 4 * 4);
      if (!in.ok()) break;
      if (type != NT_GNU_BUILD_ID || name_size != 4 || desc_size == 0 ||
          desc_size > kMaxBuildIdSize) {
        // The cursor already stands at the next note.
        continue;
      }
      const std::uint64_t next = in.offset();
      in.Seek(name_at);
      // The four bytes are "GNU" and its NUL.
      if (in.CString(4) != "GNU") {
        in.Seek(next);
        continue;
      }
      in.Seek(desc_at);
      static constexpr char kHex[] = "0123456789abcdef";
      std::string id;
      for (std::uint32_t i = 0; i < desc_size; ++i) {
        const std::uint8_t byte = in.U8();
        id += kHex[byte >> 4];
        id += kHex[byte & 15];
      }
      if (in.ok()) return id;
      break;
    }
  }
  return std::string();
}

const Section* ElfFile::SymbolTable() const {
  for (const char* name : {".symtab", ".dynsym"}) {
    const Section* table = Find(name);
    // SymbolAt() relies on these checks: link indexes sections_, and size divided by the entry
    // size counts the symbols, which a compressed size would not.
    if (table != nullptr && table->size != 0 && table->entry_size == sizeof(Elf64_Sym) &&
        table->link < sections_.size() && (table->flags & SHF_COMPRESSED) == 0) {
      return table;
    }
  }
  return nullptr;
}

bool ElfFile::HasSymbols() const { return SymbolTable() != nullptr; }

std::string ElfFile::SymbolAt(std::uint64_t address) const {
  const Section* table = SymbolTable();
  if (table == nullptr) return std::string();
  std::unique_ptr<Source> symbols = Bytes(table);
  std::unique_ptr<Source> strings = Bytes(&sections_[table->link]);
  if (symbols == nullptr || strings == nullptr) return std::string();
  Cursor in(*symbols);
  // A second cursor, so that looking up names does not disturb the walk through the symbols.
  Cursor name(*strings, Cursor::kSmallWindow);
  std::string local;  // the first local symbol holding address, if no global one does
  for (std::uint64_t left = table->size / sizeof(Elf64_Sym); left > 0; --left) {
    Elf64_Sym symbol;
    if (!ReadStruct(in, symbol)) break;
    const int type = ELF64_ST_TYPE(symbol.st_info);
    // A symbol covers its value up to, not including, value + size: 0x1000 with size 0x20 ends at
    // 0x101f, and size 0 covers nothing. Testing address < st_value first keeps the subtraction
    // from wrapping.
    if ((type != STT_FUNC && type != STT_OBJECT) || symbol.st_shndx == SHN_UNDEF ||
        address < symbol.st_value || address - symbol.st_value >= symbol.st_size) {
      continue;
    }
    const bool is_local = ELF64_ST_BIND(symbol.st_info) == STB_LOCAL;
    // Once a local name is kept, only a non-local symbol can replace it.
    if (is_local && !local.empty()) continue;
    name.Reset(symbol.st_name);
    std::string text = name.CString();
    if (text.empty()) continue;
    if (!is_local) return text;
    local = std::move(text);
  }
  return local;
}

}  // namespace svc::debuginfo
