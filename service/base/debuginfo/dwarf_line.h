// A unit's line-number program (.debug_line, DWARF 2 to 5): its header, the row whose address
// range holds an address (found by running the program as the DWARF state machine, stopping at
// that row), and the path of one entry of its file table. Nothing is kept between calls: the
// tables are walked again for the one entry asked for. Malformed programs give no row; every
// loop is bounded by the program's length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/base/debuginfo/dwarf_reader.h"

namespace svc::debuginfo {

struct EntryFormat {
  std::uint64_t content = 0;  // DW_LNCT_*
  std::uint64_t form = 0;
};

struct LineProgram {
  std::uint64_t end = 0;      // one past the program's last byte
  std::uint64_t program = 0;  // offset of its first opcode
  std::uint16_t version = 0;
  bool dwarf64 = false;
  std::uint8_t address_size = 8;
  std::uint8_t min_instruction_length = 1;
  std::int8_t line_base = 0;
  std::uint8_t line_range = 1;
  std::uint8_t opcode_base = 1;
  std::array<std::uint8_t, 256> standard_lengths{};  // arguments of opcode n at [n]
  // Directory and file tables: where they start, and (DWARF 5) their entries' layout and count.
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
  std::vector<EntryFormat> directory_format;
  std::vector<EntryFormat> file_format;
  std::uint64_t directory_count = 0;
  std::uint64_t file_count = 0;
};

// Reads the header of the program at offset of .debug_line. unit_address_size stands for the
// address size of programs older than DWARF 5 (which do not state it). False when malformed.
[[nodiscard]] bool ReadLineProgram(Source& line, std::uint64_t offset,
                                   std::uint8_t unit_address_size, LineProgram& out);

struct LineRow {
  std::uint64_t file = 0;  // index into the file table
  std::uint64_t line = 0;
};

// The row whose [address, next row's address) holds pc; of several rows at one address, the last.
// nullopt when no row does or the program is malformed before it.
[[nodiscard]] std::optional<LineRow> FindRow(Source& line, const LineProgram& program,
                                             std::uint64_t pc);

// The path of file entry index as recorded at build time: an absolute name as it is, a relative
// one joined to its directory (and, before DWARF 5, a relative directory to the unit's
// comp_dir). Empty when the entry cannot be read.
[[nodiscard]] std::string FilePath(const DwarfReader& reader, const Unit& unit, Source& line,
                                   const LineProgram& program, std::uint64_t index);

}  // namespace svc::debuginfo
