/*
 * Builds small ELF images in memory, writes each to a temporary file and checks what ElfFile makes
 * of it, from section names and symbols to compressed data and bad headers. A list of SectionSpec
 * goes through BuildElf into a TempFile, whose path is handed to ElfFile::Open; Symbol and
 * Compressed make the raw data of single sections. Section indexes used in the tests count the
 * null section that BuildElf puts in front. The last test opens the running executable instead.
 */
#include "service/base/debuginfo/elf_file.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/base/debuginfo/byte_writer_test_util.h"
#include "service/base/debuginfo/cursor.h"

namespace svc::debuginfo {
namespace {

using testing::ByteWriter;

struct SectionSpec {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint64_t flags = 0;
  std::string data;
  std::uint32_t link = 0;
  std::uint64_t entry_size = 0;
};

// A 64-bit little-endian ELF file: the header, the sections' data, then their headers (the null
// section and .shstrtab are added).
std::string BuildElf(std::vector<SectionSpec> sections) {
  // Starts with a NUL so that offset 0 is the empty name, which the null section uses. With
  // ".text" as the sole section given, its name is at 1 and ".shstrtab" at 7.
  std::string names(1, '\0');
  std::vector<std::uint32_t> name_offsets = {0};
  for (const SectionSpec& section : sections) {
    name_offsets.push_back(static_cast<std::uint32_t>(names.size()));
    names += section.name + '\0';
  }
  name_offsets.push_back(static_cast<std::uint32_t>(names.size()));
  names += std::string(".shstrtab") + '\0';
  // The caller's first section thereby gets index 1, and name_offsets, which already begins with a
  // 0, lines up with sections again.
  sections.insert(sections.begin(), SectionSpec{"", SHT_NULL, 0, ""});
  // Added after the last name is in names, since the table has to hold its own name too.
  sections.push_back(SectionSpec{".shstrtab", SHT_STRTAB, 0, names});

  // Space for the header comes first, so that the offsets taken below are final positions in the
  // file; it is filled in once the place of the section headers is known.
  std::string file(sizeof(Elf64_Ehdr), '\0');
  std::vector<std::uint64_t> offsets;
  for (const SectionSpec& section : sections) {
    offsets.push_back(file.size());
    file += section.data;
  }
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  // The headers follow the data with no padding, so they may start at an unaligned offset.
  header.e_shoff = file.size();
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = static_cast<std::uint16_t>(sections.size());
  header.e_shstrndx = static_cast<std::uint16_t>(sections.size() - 1);
  std::memcpy(file.data(), &header, sizeof header);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    Elf64_Shdr raw{};
    raw.sh_name = name_offsets[i];
    raw.sh_type = sections[i].type;
    raw.sh_flags = sections[i].flags;
    raw.sh_offset = offsets[i];
    raw.sh_size = sections[i].data.size();
    raw.sh_link = sections[i].link;
    raw.sh_entsize = sections[i].entry_size;
    file.append(reinterpret_cast<const char*>(&raw), sizeof raw);
  }
  return file;
}

// The file lasts as long as the object, which therefore has to be alive when ElfFile::Open is
// given its path.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp writes the chosen name over the X's in path_, so the array must be writable; path()
    // and unlink then use the real name.
    fd_ = mkstemp(path_);
    EXPECT_EQ(write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~TempFile() {
    close(fd_);
    unlink(path_);
  }
  std::string path() const { return path_; }

 private:
  char path_[32] = "/tmp/elf_file_test_XXXXXX";
  int fd_;
};

// One symbol table entry as raw bytes. The name is a byte offset into the string table, and the
// section is an index or SHN_UNDEF.
std::string Symbol(std::uint32_t name, int type, std::uint16_t section, std::uint64_t value,
                   std::uint64_t size) {
  Elf64_Sym symbol{};
  symbol.st_name = name;
  symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, type);
  symbol.st_shndx = section;
  symbol.st_value = value;
  symbol.st_size = size;
  return std::string(reinterpret_cast<const char*>(&symbol), sizeof symbol);
}

// The compression header followed by the zlib stream. claimed_size goes into the header as given,
// so a test can announce more bytes than the stream yields.
std::string Compressed(const std::string& data, std::uint64_t claimed_size) {
  // compressBound gives the worst case; compress2 then stores the real length in size, to which
  // the stream is cut.
  uLongf size = compressBound(data.size());
  std::string stream(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(stream.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
            Z_OK);
  stream.resize(size);
  Elf64_Chdr header{};
  header.ch_type = ELFCOMPRESS_ZLIB;
  header.ch_size = claimed_size;
  header.ch_addralign = 1;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + stream;
}

TEST(ElfFileTest, SectionsSymbolsAndBuildId) {
  // Strings: "" "first" "second" "zero".
  const std::string strings = std::string("\0first\0second\0zero\0", 19);
  // "zero" has size 0, so its range [0x1000, 0x1000) holds no address, although it stands before
  // the defined "first" in the table.
  const std::string symbols =
      Symbol(0, STT_NOTYPE, 0, 0, 0) + Symbol(1, STT_FUNC, SHN_UNDEF, 0x1000, 0x100) +  // undefined
      Symbol(14, STT_FUNC, 1, 0x1000, 0) +                                              // no size
      Symbol(1, STT_FUNC, 1, 0x1000, 0x100) + Symbol(7, STT_OBJECT, 1, 0x2000, 0x10);
  // The name size 4 counts the NUL after "GNU". The id has three bytes and a zero pads it to a
  // multiple of four; that zero must not show up in BuildId.
  const std::string note =
      ByteWriter().U32(4).U32(3).U32(NT_GNU_BUILD_ID).Str("GNU").Raw("\x01\xab\xff").U8(0).bytes();
  // The link of .symtab is 4 because the null section is 0, .text 1, the note 2, .symtab 3 and
  // .strtab 4.
  const TempFile file(BuildElf({
      {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, std::string(16, '\x90')},
      {".note.gnu.build-id", SHT_NOTE, SHF_ALLOC, note},
      {".symtab", SHT_SYMTAB, 0, symbols, 4, sizeof(Elf64_Sym)},
      {".strtab", SHT_STRTAB, 0, strings},
  }));
  const std::unique_ptr<ElfFile> elf = ElfFile::Open(file.path());
  ASSERT_NE(elf, nullptr);
  ASSERT_NE(elf->Find(".text"), nullptr);
  EXPECT_EQ(elf->Find(".text")->size, 16u);
  EXPECT_EQ(elf->Find(".debug_info"), nullptr);
  EXPECT_EQ(elf->Bytes(".debug_info"), nullptr);
  EXPECT_EQ(elf->BuildId(), "01abff");
  EXPECT_TRUE(elf->HasSymbols());
  // Both edges of a range are tried: 0x10ff is the last byte of "first" and 0x1100 the first one
  // past it. The highest address checks that the range comparison does not wrap.
  struct Case {
    std::uint64_t address;
    const char* want;
  } cases[] = {{0x1000, "first"},  {0x10ff, "first"}, {0x1100, ""}, {0x0fff, ""},
               {0x2008, "second"}, {0x2010, ""},      {~0ull, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(elf->SymbolAt(c.address), c.want);
  }
}

TEST(ElfFileTest, CompressedSectionsInflateAsFarAsAReadNeeds) {
  std::string data;
  // The i >> 8 term makes successive runs of 256 bytes differ (data[0] is 0, data[256] is 1), so a
  // read that is off by 256 shows.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>((i * 7) ^ (i >> 8));
  const std::string whole = Compressed(data, data.size());
  const std::string cut = whole.substr(0, whole.size() / 2);
  std::string flipped = whole;
  // Begins at 40, beyond the 24-byte compression header, so the section still opens and the damage
  // is met only while inflating.
  for (std::size_t i = 40; i < flipped.size(); i += 97) flipped[i] ^= 0x55;
  const TempFile file(BuildElf({
      {".debug_info", SHT_PROGBITS, SHF_COMPRESSED, Compressed(data, data.size())},
      {".debug_line", SHT_PROGBITS, SHF_COMPRESSED, cut},
      {".debug_rnglists", SHT_PROGBITS, SHF_COMPRESSED, flipped},
      {".debug_str", SHT_PROGBITS, SHF_COMPRESSED, Compressed(data, data.size() + 1000)},
      {".debug_abbrev", SHT_PROGBITS, SHF_COMPRESSED,
       Compressed(data, ElfFile::kMaxInflatedSize + 1)},
      {".debug_addr", SHT_PROGBITS, SHF_COMPRESSED, "short"},
  }));
  const std::unique_ptr<ElfFile> elf = ElfFile::Open(file.path());
  ASSERT_NE(elf, nullptr);

  std::unique_ptr<Source> info = elf->Bytes(".debug_info");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Size(), data.size());
  Cursor in(*info);
  // Forwards, far back (inflated again), a little back (from what was kept).
  for (std::uint64_t at : {0, 50000, 10, 99999, 60000, 16384, 16383}) {
    SCOPED_TRACE(at);
    // Once byte 99999 is read, 100000 bytes have been inflated: 60000 lies 40000 back, within the
    // 64 KiB kept, while 16384 lies 83616 back, beyond them.
    in.Seek(at);
    EXPECT_EQ(in.U8(), static_cast<std::uint8_t>(data[at]));
  }
  EXPECT_TRUE(in.AtEnd() || in.ok());

  // A stream cut short reads short; a damaged one reads short or wrong, never out of bounds; one
  // claiming more than it holds ends where it ends.
  std::unique_ptr<Source> line = elf->Bytes(".debug_line");
  ASSERT_NE(line, nullptr);
  Cursor cut_in(*line);
  // The compression header is whole, so Bytes succeeds; the missing half shows only when a byte
  // near the end is asked for.
  cut_in.Skip(data.size() - 1);
  (void)cut_in.U8();
  EXPECT_FALSE(cut_in.ok());
  std::unique_ptr<Source> rnglists = elf->Bytes(".debug_rnglists");
  ASSERT_NE(rnglists, nullptr);
  Cursor flipped_in(*rnglists);
  std::uint64_t bytes_read = 0;
  while (!flipped_in.AtEnd()) {
    (void)flipped_in.U8();
    bytes_read += flipped_in.ok() ? 1 : 0;
  }
  // Just an upper bound, because where a damaged stream stops is not fixed.
  EXPECT_LE(bytes_read, data.size());
  std::unique_ptr<Source> str = elf->Bytes(".debug_str");
  ASSERT_NE(str, nullptr);
  Cursor long_in(*str);
  // The section claims 101000 bytes but yields 100000. Byte 99999 is still right; the next read
  // gives 0 and clears ok().
  long_in.Seek(data.size() - 1);
  EXPECT_EQ(long_in.U8(), static_cast<std::uint8_t>(data.back()));
  EXPECT_EQ(long_in.U8(), 0u);
  EXPECT_FALSE(long_in.ok());

  EXPECT_EQ(elf->Bytes(".debug_abbrev"), nullptr) << "claims more than the limit";
  EXPECT_EQ(elf->Bytes(".debug_addr"), nullptr) << "shorter than its header";
}

TEST(ElfFileTest, HostileHeadersAreRefused) {
  const std::string good = BuildElf({{".text", SHT_PROGBITS, 0, "abc"}});
  // Overwrites n bytes of a copy, so such a case differs from good in one field. The range at + n
  // must lie inside good.
  auto with = [&good](std::size_t at, const void* bytes, std::size_t n) {
    std::string copy = good;
    std::memcpy(copy.data() + at, bytes, n);
    return copy;
  };
  // good is 276 bytes long with three sections, so 2^40 is far outside it, 65535 headers of 64
  // bytes cannot fit, and 9 is no valid section index.
  const std::uint64_t far = 1ull << 40;
  const std::uint16_t many = 0xffff, wrong_size = 40, no_names = 9;
  const std::uint8_t big_endian = ELFDATA2MSB, class32 = ELFCLASS32;
  // The "not ELF" magic is split into two literals because the E would otherwise be taken as
  // another hex digit of \x7f.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut in the header", good.substr(0, 20)},
      {"cut in the section headers", good.substr(0, good.size() - 10)},
      {"not ELF", with(0,
                       "\x7f"
                       "ELG",
                       4)},
      {"32-bit", with(EI_CLASS, &class32, 1)},
      {"big-endian", with(EI_DATA, &big_endian, 1)},
      {"section headers past the end", with(offsetof(Elf64_Ehdr, e_shoff), &far, 8)},
      {"more sections than the file holds", with(offsetof(Elf64_Ehdr, e_shnum), &many, 2)},
      {"odd section header size", with(offsetof(Elf64_Ehdr, e_shentsize), &wrong_size, 2)},
      {"names' section out of range", with(offsetof(Elf64_Ehdr, e_shstrndx), &no_names, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFile file(c.bytes);
    EXPECT_EQ(ElfFile::Open(file.path()), nullptr);
  }
  EXPECT_EQ(ElfFile::Open("/nonexistent"), nullptr);
  // A directory can be opened read-only on Linux, so the refusal has to come from a check made
  // after opening.
  EXPECT_EQ(ElfFile::Open("/tmp"), nullptr) << "a directory";
}

TEST(ElfFileTest, ASectionOutsideTheFileReadsAsAbsent) {
  std::string bytes = BuildElf({{".debug_info", SHT_PROGBITS, 0, "abcd"}});
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  // Section 1's offset moved far past the end.
  const std::size_t at = header.e_shoff + sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset);
  const std::uint64_t far = 1ull << 40;
  std::memcpy(bytes.data() + at, &far, sizeof far);
  const TempFile file(bytes);
  const std::unique_ptr<ElfFile> elf = ElfFile::Open(file.path());
  // Only the section's data is out of reach, not its header, so the file opens and Find works; the
  // refusal is left to Bytes.
  ASSERT_NE(elf, nullptr);
  ASSERT_NE(elf->Find(".debug_info"), nullptr);
  EXPECT_EQ(elf->Bytes(".debug_info"), nullptr);
}

// Needs a test binary linked with debug info, symbols and a 20-byte build id, which makes 40
// hexadecimal digits.
TEST(ElfFileTest, ThisExecutable) {
  const std::unique_ptr<ElfFile> elf = ElfFile::Open("/proc/self/exe");
  ASSERT_NE(elf, nullptr);
  EXPECT_NE(elf->Find(".debug_info"), nullptr);
  EXPECT_TRUE(elf->HasSymbols());
  EXPECT_EQ(elf->BuildId().size(), 40u);
}

}  // namespace
}  // namespace svc::debuginfo
