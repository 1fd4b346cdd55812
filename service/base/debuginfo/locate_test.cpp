#include "service/base/debuginfo/locate.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "service/base/debuginfo/dwarf_test_util.h"
#include "service/base/debuginfo/elf_file.h"

namespace svc::debuginfo {
namespace {

using testing::SyntheticDwarf;

TEST(LocateInDwarfTest, GivesTheFileLineAndFunction) {
  struct Case {
    std::uint64_t pc;
    const char* function;
    const char* file;
    std::uint64_t line;
  } cases[] = {
      {0x1010, "outer", "/src/unit.cpp", 10},
      {0x1050, "outer", "/src/unit.cpp", 42},  // inlined from vector.h: the call's line
      {0x1120, "_Z5otherv", "/src/unit.cpp", 20},
      {0x1190, "", "", 0},  // in the unit, but past its last row and in no function
      {0x5000, "", "", 0},  // in no unit
  };
  SyntheticDwarf dwarf;
  SyntheticDwarf without_aranges;  // as clang writes it: units are found by their own ranges
  without_aranges.aranges.clear();
  for (const SyntheticDwarf* variant : {&dwarf, &without_aranges}) {
    const testing::MemorySections sections(*variant);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pc);
      const SourceLocation at = LocateInDwarf(sections.View(), c.pc);
      EXPECT_EQ(at.function, c.function);
      EXPECT_EQ(at.file, c.file);
      EXPECT_EQ(at.line, c.line);
    }
  }
}

// Every section cut at every length, and every byte of it replaced by 0x00, 0x80 or 0xff:
// the lookup ends, without a crash or a read out of bounds (the sanitizer builds check that).
TEST(LocateInDwarfTest, DamagedSectionsNeverCrash) {
  const SyntheticDwarf good;
  std::string SyntheticDwarf::*parts[] = {&SyntheticDwarf::info, &SyntheticDwarf::abbrev,
                                          &SyntheticDwarf::aranges, &SyntheticDwarf::line,
                                          &SyntheticDwarf::rnglists};
  int lookups = 0;
  auto look = [&lookups](const SyntheticDwarf& dwarf) {
    const testing::MemorySections sections(dwarf);
    for (std::uint64_t pc : {0x1010, 0x1050, 0x1120}) {
      const SourceLocation at = LocateInDwarf(sections.View(), pc);
      if (at.file.empty()) {
        EXPECT_EQ(at.line, 0u);
      }
      ++lookups;
    }
  };
  for (std::string SyntheticDwarf::*part : parts) {
    const std::string& bytes = good.*part;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      SyntheticDwarf cut = good;
      (cut.*part).resize(n);
      look(cut);
      for (char byte : {'\x00', '\x80', '\xff'}) {
        SyntheticDwarf changed = good;
        (changed.*part)[n] = byte;
        look(changed);
      }
    }
  }
  EXPECT_GT(lookups, 1000);
}

int call_line = 0;

__attribute__((noinline)) const void* ReturnAddress() { return __builtin_return_address(0); }

__attribute__((noinline)) const void* CallSiteHere() {
  call_line = __LINE__ + 1;
  const void* address = ReturnAddress();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return address;
}

// The link-time address of code of this executable.
std::uint64_t LinkTimeAddress(const void* pc) {
  Dl_info info;
  link_map* map = nullptr;
  EXPECT_NE(dladdr1(pc, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP), 0);
  return reinterpret_cast<std::uint64_t>(pc) - (map != nullptr ? map->l_addr : 0);
}

TEST(LocateTest, FindsACallSiteOfThisExecutable) {
  const auto* pc = static_cast<const char*>(CallSiteHere()) - 1;
  const SourceLocation at = Locate("/proc/self/exe", LinkTimeAddress(pc));
  EXPECT_NE(at.function.find("CallSiteHere"), std::string::npos) << at.function;
  EXPECT_EQ(at.file, __FILE__);
  EXPECT_EQ(at.line, static_cast<std::uint64_t>(call_line));
}

TEST(LocateTest, MissingFilesAndAddressesGiveNothing) {
  for (const auto& [path, address] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"/nonexistent/file", 0x1000}, {"/dev/null", 0x1000}, {"/proc/self/exe", 1ull << 40}}) {
    SCOPED_TRACE(path);
    const SourceLocation at = Locate(path, address);
    EXPECT_EQ(at.function, "");
    EXPECT_EQ(at.file, "");
    EXPECT_EQ(at.line, 0u);
  }
}

// A copy of this executable, cut short or with garbage written over its debug sections, still
// gives an answer (possibly empty) for the same address.
TEST(LocateTest, DamagedExecutablesNeverCrash) {
  const std::string self = "/proc/self/exe";
  const std::unique_ptr<ElfFile> elf = ElfFile::Open(self);
  ASSERT_NE(elf, nullptr);
  std::vector<const Section*> targets;
  for (const char* name : {".debug_info", ".debug_abbrev", ".debug_line", ".debug_aranges",
                           ".debug_rnglists", ".debug_str", ".symtab", ".strtab"}) {
    if (const Section* section = elf->Find(name)) targets.push_back(section);
  }
  ASSERT_GE(targets.size(), 4u);

  char path[] = "/tmp/locate_test_XXXXXX";
  const int copy = mkstemp(path);
  ASSERT_GE(copy, 0);
  const int original = open(self.c_str(), O_RDONLY);
  ASSERT_GE(original, 0);
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; (n = read(original, buffer.data(), buffer.size())) > 0;) {
    ASSERT_EQ(write(copy, buffer.data(), n), n);
  }
  close(original);

  const std::uint64_t pc = LinkTimeAddress(static_cast<const char*>(CallSiteHere()) - 1);
  std::mt19937_64 random(7);
  for (const Section* section : targets) {
    SCOPED_TRACE(section->name);
    for (int round = 0; round < 4; ++round) {
      // Garbage over a slice of the section, then the slice restored.
      const std::uint64_t length = std::min<std::uint64_t>(section->size, 64 << round);
      const std::uint64_t at = section->offset + random() % (section->size - length + 1);
      std::vector<char> saved(length), garbage(length);
      ASSERT_EQ(pread(copy, saved.data(), length, at), static_cast<ssize_t>(length));
      for (char& byte : garbage) byte = static_cast<char>(random());
      ASSERT_EQ(pwrite(copy, garbage.data(), length, at), static_cast<ssize_t>(length));
      const SourceLocation located = Locate(path, pc);
      if (located.file.empty()) {
        EXPECT_EQ(located.line, 0u);
      }
      ASSERT_EQ(pwrite(copy, saved.data(), length, at), static_cast<ssize_t>(length));
    }
  }
  // Cut in the middle of each section, from the last one on.
  std::vector<std::uint64_t> cuts;
  for (const Section* section : targets) cuts.push_back(section->offset + section->size / 2);
  std::sort(cuts.rbegin(), cuts.rend());
  for (std::uint64_t cut : cuts) {
    ASSERT_EQ(ftruncate(copy, static_cast<off_t>(cut)), 0);
    const SourceLocation located = Locate(path, pc);
    if (located.file.empty()) {
      EXPECT_EQ(located.line, 0u);
    }
  }
  close(copy);
  unlink(path);
}

}  // namespace
}  // namespace svc::debuginfo
