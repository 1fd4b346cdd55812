/*
 * Runs the line-number reader over programs held in memory: the shared synthetic DWARF 5 one, a
 * DWARF 4 one written field by field, and damaged copies. Row lookups go through one helper that
 * reads the header and then runs the program, so a refused header and an address without a row
 * both come back as nullopt. Path lookups need more: an opened unit, which supplies the
 * compilation directory before DWARF 5, and a header already read from the same source.
 */
#include "service/base/debuginfo/dwarf_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/base/debuginfo/dwarf_test_util.h"

namespace svc::debuginfo {
namespace {

using testing::ByteWriter;
using testing::SyntheticDwarf;

struct Found {
  std::uint64_t file;
  std::uint64_t line;
};

std::optional<Found> Row(const std::string& line_section, std::uint64_t pc) {
  auto line = MemoryRange(line_section);
  LineProgram program;
  if (!ReadLineProgram(*line, 0, 8, program)) return std::nullopt;
  const std::optional<LineRow> row = FindRow(*line, program, pc);
  if (!row.has_value()) return std::nullopt;
  return Found{row->file, row->line};
}

TEST(LineProgramTest, FindsTheRowHoldingAnAddress) {
  const SyntheticDwarf dwarf;
  // The addresses sit on row edges: 0x103f is the last one before the row at 0x1040 takes over,
  // and 0x117f the last before the sequence ends at 0x1180, which itself belongs to no row.
  struct Case {
    std::uint64_t pc;
    std::optional<Found> want;
  } cases[] = {
      {0x1000, Found{1, 10}}, {0x103f, Found{1, 10}}, {0x1040, Found{2, 100}},
      {0x1060, Found{1, 13}}, {0x117f, Found{1, 20}}, {0x1180, std::nullopt},
      {0x0fff, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pc);
    const std::optional<Found> got = Row(dwarf.line, c.pc);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got.has_value()) continue;
    EXPECT_EQ(got->file, c.want->file);
    EXPECT_EQ(got->line, c.want->line);
  }
}

TEST(LineProgramTest, FilePathsJoinTheDirectory) {
  const SyntheticDwarf dwarf;
  testing::MemorySections sections(dwarf);
  // The reader keeps the raw pointers View hands out, so sections has to outlive it.
  const DwarfReader reader(sections.View());
  Unit unit;
  ASSERT_TRUE(reader.OpenUnit(0, unit));
  LineProgram program;
  ASSERT_TRUE(ReadLineProgram(*sections.line, 0, 8, program));
  // DWARF 5 counts files and directories from 0: entry 0 is unit.cpp in directory 0, /src.
  EXPECT_EQ(FilePath(reader, unit, *sections.line, program, 0), "/src/unit.cpp");
  EXPECT_EQ(FilePath(reader, unit, *sections.line, program, 2), "/usr/include/vector.h");
  EXPECT_EQ(FilePath(reader, unit, *sections.line, program, 3), "") << "past the table";
  // The largest index would wrap to 0 in a check written as index + 1, and so pass for a valid
  // one.
  EXPECT_EQ(FilePath(reader, unit, *sections.line, program, ~std::uint64_t{0}), "");
}

// A DWARF 4 program: directories and files as strings, files counted from 1, directory 0 being
// the unit's comp_dir.
TEST(LineProgramTest, Version4Tables) {
  ByteWriter l;
  const std::size_t length = l.Length();
  l.U16(4);
  const std::size_t header_length = l.Length();
  // Version 4 has no address size byte, but does carry the maximum operations per instruction, the
  // second 1. Line base -5, line range 14 and opcode base 13 decide how the special opcode below
  // decodes.
  l.U8(1).U8(1).U8(1).U8(static_cast<std::uint8_t>(-5)).U8(14).U8(13);
  // Argument counts of standard opcodes 1 to 12, one fewer than the opcode base.
  for (int n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) l.U8(n);
  // An empty string ends each table, so include is directory 1 and /abs directory 2.
  l.Str("include").Str("/abs").U8(0);
  l.Str("main.cpp").Uleb(0).Uleb(0).Uleb(0);
  l.Str("a.h").Uleb(1).Uleb(0).Uleb(0);
  l.Str("b.h").Uleb(2).Uleb(0).Uleb(0);
  l.Str("/root.h").Uleb(2).Uleb(0).Uleb(0);
  l.U8(0);
  l.Finish(header_length);
  // 0x10 file 3 line 7 (a special opcode: address +0, line +6), end at 0x20.
  l.U8(0).Uleb(9).U8(kLneSetAddress).U64(0x10).U8(kLnsSetFile).Uleb(3);
  // Opcode 24 less the base 13 leaves 11: 11 / 14 = 0 keeps the address, and -5 + 11 % 14 = 6
  // moves the line from its initial 1 to 7.
  l.U8(13 + (6 + 5));
  l.U8(kLnsAdvancePc).Uleb(0x10).U8(0).Uleb(1).U8(kLneEndSequence);
  l.Finish(length);

  ByteWriter i;  // a DWARF 4 unit whose comp_dir is /build
  const std::size_t unit_length = i.Length();
  // A version 4 unit header puts the abbreviation offset before the address size and has no unit
  // type byte.
  i.U16(4).U32(0).U8(8).Uleb(1).Str("/build").Uleb(0);
  i.Finish(unit_length);
  ByteWriter a;
  a.Uleb(1).Uleb(kTagCompileUnit).U8(0).Uleb(kAtCompDir).Uleb(kFormString).Uleb(0).Uleb(0);
  a.Uleb(0);

  auto line = MemoryRange(l.bytes());
  auto info = MemoryRange(i.bytes());
  auto abbrev = MemoryRange(a.bytes());
  DwarfSections sections;
  sections.info = info.get();
  sections.abbrev = abbrev.get();
  const DwarfReader reader(sections);
  Unit unit;
  ASSERT_TRUE(reader.OpenUnit(0, unit));
  LineProgram program;
  ASSERT_TRUE(ReadLineProgram(*line, 0, 8, program));
  EXPECT_EQ(FilePath(reader, unit, *line, program, 0), "") << "files count from 1";
  EXPECT_EQ(FilePath(reader, unit, *line, program, 1), "/build/main.cpp");
  EXPECT_EQ(FilePath(reader, unit, *line, program, 2), "/build/include/a.h");
  EXPECT_EQ(FilePath(reader, unit, *line, program, 3), "/abs/b.h");
  // Its directory index 2 means /abs, which an absolute name ignores.
  EXPECT_EQ(FilePath(reader, unit, *line, program, 4), "/root.h");
  EXPECT_EQ(FilePath(reader, unit, *line, program, 5), "");
  const std::optional<LineRow> row = FindRow(*line, program, 0x18);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->file, 3u);
  EXPECT_EQ(row->line, 7u);
}

// Broken headers are refused; broken programs give no row. Nothing reads past the section.
TEST(LineProgramTest, HostileProgramsGiveNothing) {
  const std::string good = SyntheticDwarf().line;
  // Overwrites in place, keeping the length, so that the offsets below stay valid in the copy.
  auto with = [&good](std::size_t at, std::string bytes) {
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  // Offsets into the synthetic program's header.
  constexpr std::size_t kHeaderLength = 8, kLineRange = 16, kOpcodeBase = 17;
  // The header length counts from byte 12, just after its own field. Its low byte is enough while
  // it stays under 256: here it is 76, which puts the first opcode at 88.
  const std::size_t program_start = 12 + static_cast<std::uint8_t>(good[kHeaderLength]);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length past the end", with(0, std::string("\xff\x00\x00\x00", 4))},
      {"reserved length", with(0, std::string("\xf0\xff\xff\xff", 4))},
      {"version 6", with(4, std::string("\x06\x00", 2))},
      {"header length past the end", with(kHeaderLength, std::string("\xff\xff\x00\x00", 4))},
      {"line range 0", with(kLineRange, std::string(1, '\0'))},
      {"opcode base 0", with(kOpcodeBase, std::string(1, '\0'))},
      {"extended opcode longer than the program",
       with(program_start, std::string("\x00\xff\xff\x03", 4))},
      {"program cut after its header", good.substr(0, program_start)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Row(c.bytes, 0x1000).has_value());
  }
  // Every prefix, and every byte replaced by 0x00, 0x80 and 0xff: no crash, and no row far from
  // every address the program could reach with one changed byte.
  for (std::size_t n = 0; n < good.size(); ++n) {
    (void)Row(good.substr(0, n), 0x1050);
    // 0x80 is a LEB128 continuation bit without payload, so it also makes numbers run on into the
    // bytes after them.
    for (char byte : {'\x00', '\x80', '\xff'}) {
      const std::string changed = with(n, std::string(1, byte));
      (void)Row(changed, 0x1050);
      // 1 << 36 lies between the addresses a substitute can set: 0xff in the fourth address byte
      // gives 0xff001000, 0x80 in the fifth gives 0x8000001000.
      EXPECT_FALSE(Row(changed, std::uint64_t{1} << 36).has_value());
    }
  }
}

// A file table whose entries take no bytes at all cannot make a lookup loop over a huge count.
TEST(LineProgramTest, EntriesWithoutBytesAreRefused) {
  ByteWriter l;
  const std::size_t length = l.Length();
  l.U16(5).U8(8).U8(0);
  const std::size_t header_length = l.Length();
  // Opcode base 1 means that no argument counts follow.
  l.U8(1).U8(1).U8(1).U8(0).U8(1).U8(1);
  // A flag_present value occupies no bytes, so 2^63 - 1 such entries fit in the section and its
  // length cannot bound a walk over them.
  l.U8(1).Uleb(kLnctPath).Uleb(kFormFlagPresent).Uleb(~std::uint64_t{0} >> 1);
  l.U8(1).Uleb(kLnctPath).Uleb(kFormFlagPresent).Uleb(~std::uint64_t{0} >> 1);
  l.Finish(header_length);
  l.Finish(length);
  auto line = MemoryRange(l.bytes());
  LineProgram program;
  EXPECT_FALSE(ReadLineProgram(*line, 0, 8, program));
}

}  // namespace
}  // namespace svc::debuginfo
