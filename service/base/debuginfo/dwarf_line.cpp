/*
 * Reads a unit's line table: its header, the row that covers an address, and the path of a file.
 * ReadLineProgram() must succeed first; it records formats, limits and offsets in a LineProgram.
 * FindRow() then runs the opcodes, and FilePath() goes back to the header's tables with a file
 * index. Each opens its own cursor and decodes only as far as the row or entry wanted, keeping no
 * table in memory. Version 5 describes its entries by formats while older versions use a fixed
 * layout, hence the two entry readers.
 */
#include "service/base/debuginfo/dwarf_line.h"

#include "service/base/debuginfo/cursor.h"
#include "service/base/debuginfo/dwarf_constants.h"

namespace svc::debuginfo {
namespace {

// The unit header that the forms of a line table's entries are read with.
UnitHeader FormContext(const LineProgram& program) {
  UnitHeader header;
  // Some forms have no width of their own: kFormLineStrp takes 8 bytes in the 64-bit format, else
  // 4.
  header.version = program.version;
  header.dwarf64 = program.dwarf64;
  header.address_size = program.address_size;
  return header;
}

// Reads the pairs of content code and form that describe every entry of the table that follows.
// The count is one byte, so at most 255 pairs are stored.
bool ReadFormats(Cursor& in, std::vector<EntryFormat>& out) {
  const std::uint8_t count = in.U8();
  for (int i = 0; i < count && in.ok(); ++i) {
    EntryFormat format;
    format.content = in.Uleb();
    format.form = in.Uleb();
    out.push_back(format);
  }
  return in.ok();
}

// Entry index of a DWARF 5 table: its path and directory index. False when the table ends
// first or an entry takes no bytes (which no real table has, and which would let a hostile count
// loop without reading).
bool ReadEntry(Cursor& in, const LineProgram& program, const std::vector<EntryFormat>& format,
               std::uint64_t count, std::uint64_t index, Value& path, std::uint64_t& directory) {
  if (index >= count) return false;
  const UnitHeader context = FormContext(program);
  // Entries have no fixed size, so reaching one means decoding all those before it.
  for (std::uint64_t i = 0; i <= index; ++i) {
    const std::uint64_t start = in.offset();
    for (const EntryFormat& entry : format) {
      Value value;
      if (!ReadValue(in, context, entry.form, 0, value)) return false;
      if (i != index) continue;
      if (entry.content == kLnctPath) path = value;
      if (entry.content == kLnctDirectoryIndex) directory = value.number;
    }
    // program.program is where the opcodes begin, so no entry may reach beyond it.
    if (in.offset() == start || in.offset() > program.program) return false;
  }
  // A format without kLnctPath leaves path unset, which counts as a failure.
  return path.present();
}

// The n-th (from 0) string of a DWARF 2-4 table of strings ended by an empty one, or of entries
// led by one (the file table: each name is followed by three numbers).
std::optional<std::string> ReadOldEntry(Cursor& in, std::uint64_t n, bool file_entries,
                                        std::uint64_t* directory) {
  for (std::uint64_t i = 0; in.ok(); ++i) {
    std::string text = in.CString(DwarfReader::kMaxString);
    // The empty string ends the table, so an index beyond the last entry finds nothing.
    if (!in.ok() || text.empty()) return std::nullopt;
    std::uint64_t dir = 0;
    if (file_entries) {
      // The directory index comes first; the other two numbers are read only to get past them.
      dir = in.Uleb();
      (void)in.Uleb();
      (void)in.Uleb();
    }
    if (i == n) {
      if (directory != nullptr) *directory = dir;
      return in.ok() ? std::optional<std::string>(std::move(text)) : std::nullopt;
    }
  }
  return std::nullopt;
}

// "/src" and "a.cpp" give "/src/a.cpp"; an absolute name is returned unchanged.
std::string Join(const std::string& directory, const std::string& name) {
  if (name.empty() || name.front() == '/' || directory.empty()) return name;
  return directory + "/" + name;
}

}  // namespace

// Reads the header fields in their stored order. On false, out may be partly filled and must not
// be used. unit_address_size serves versions before 5, whose line header carries no address size
// of its own.
bool ReadLineProgram(Source& line, std::uint64_t offset, std::uint8_t unit_address_size,
                     LineProgram& out) {
  out = LineProgram();
  Cursor in(line, Cursor::kSmallWindow);
  in.Seek(offset);
  std::uint64_t length = in.U32();
  if (length == 0xffffffff) {
    out.dwarf64 = true;
    length = in.U64();
  } else if (length >= 0xfffffff0) {
    return false;
  }
  // Comparing with what is left keeps out.end inside the section and its sum from wrapping.
  if (!in.ok() || length > in.size() - in.offset()) return false;
  out.end = in.offset() + length;
  out.version = in.U16();
  if (out.version < 2 || out.version > 5) return false;
  out.address_size = unit_address_size;
  if (out.version >= 5) {
    out.address_size = in.U8();
    if (in.U8() != 0) return false;  // segment selectors are not supported
  }
  const std::uint64_t header_length = in.Offset(out.dwarf64);
  if (!in.ok() || header_length > out.end - in.offset()) return false;
  // Taken from the header's length, not from where parsing stops, so extra header bytes after the
  // tables are passed over.
  out.program = in.offset() + header_length;
  out.min_instruction_length = in.U8();
  if (out.version >= 4) (void)in.U8();  // maximum operations per instruction (VLIW only)
  (void)in.U8();                        // default_is_stmt
  // Signed: 0xfb stands for -5.
  out.line_base = static_cast<std::int8_t>(in.U8());
  out.line_range = in.U8();
  out.opcode_base = in.U8();
  // FindRow() divides by line_range, and with an opcode_base of 0 even the extended opcode's 0
  // byte would count as special.
  if (!in.ok() || out.line_range == 0 || out.opcode_base == 0) return false;
  // The base is one above the last standard opcode: 13 means lengths for opcodes 1 to 12.
  for (int opcode = 1; opcode < out.opcode_base; ++opcode) out.standard_lengths[opcode] = in.U8();
  if (out.address_size != 4 && out.address_size != 8) return false;
  if (out.version >= 5) {
    if (!ReadFormats(in, out.directory_format)) return false;
    out.directory_count = in.Uleb();
    out.directories = in.offset();
    // The file table follows the directories: walk past them.
    std::uint64_t unused = 0;
    Value path;
    // Asking for the last entry leaves the cursor just behind the table, where the file formats
    // start.
    if (out.directory_count > 0 && !ReadEntry(in, out, out.directory_format, out.directory_count,
                                              out.directory_count - 1, path, unused)) {
      return false;
    }
    if (!ReadFormats(in, out.file_format)) return false;
    out.file_count = in.Uleb();
    out.files = in.offset();
  } else {
    out.directories = in.offset();
    // The empty string that ends the list is consumed too, so the file table starts right after
    // the loop.
    while (in.ok() && !in.CString(DwarfReader::kMaxString).empty()) {
    }
    out.files = in.offset();
  }
  return in.ok() && in.offset() <= out.program;
}

std::optional<LineRow> FindRow(Source& line, const LineProgram& program, std::uint64_t pc) {
  Cursor in(line);
  in.Seek(program.program);
  std::uint64_t address = 0;
  LineRow row{1, 1};
  bool have_previous = false;
  std::uint64_t previous_address = 0;
  LineRow previous;
  // A new row at address: the previous one covers [its address, address).
  auto emit = [&](bool ends_sequence) -> bool {
    if (have_previous && previous_address <= pc && pc < address) return true;
    // After the end of a sequence no row is open, so the gap before the next sequence matches
    // nothing.
    have_previous = !ends_sequence;
    previous_address = address;
    previous = row;
    return false;
  };
  const std::uint64_t step = program.min_instruction_length;
  while (in.ok() && in.offset() < program.end) {
    const std::uint8_t opcode = in.U8();
    // Tested before the switch because a small base turns standard numbers into special opcodes:
    // with base 4, byte 8 is not kLnsConstAddPc.
    if (opcode >= program.opcode_base) {
      // One byte moves both address and line. With base 13, line_base -5 and line_range 14, opcode
      // 75 gives 62: the address moves 62 / 14 = 4 steps and the line -5 + 6 = 1.
      const int adjusted = opcode - program.opcode_base;
      address += step * static_cast<std::uint64_t>(adjusted / program.line_range);
      row.line += static_cast<std::uint64_t>(program.line_base + adjusted % program.line_range);
      if (emit(false)) return previous;
      continue;
    }
    switch (opcode) {
      case 0: {  // extended
        const std::uint64_t length = in.Uleb();
        const std::uint64_t start = in.offset();
        if (!in.ok() || length > program.end - start) return std::nullopt;
        // Not even a sub-opcode follows, so reading one would eat the next instruction.
        if (length == 0) break;
        const std::uint8_t sub = in.U8();
        if (sub == kLneEndSequence) {
          // The end address lies just past the sequence's last byte and closes its last row.
          if (emit(true)) return previous;
          address = 0;
          row = LineRow{1, 1};
        } else if (sub == kLneSetAddress && length >= 2 && length <= 9) {
          // The length counts the sub-opcode too, so 9 means an 8-byte address.
          address = in.Unsigned(static_cast<int>(length - 1));
        }
        // Skips whatever was not read, so unknown extended opcodes do no harm to those that
        // follow.
        in.Seek(start + length);
        break;
      }
      case kLnsCopy:
        if (emit(false)) return previous;
        break;
      case kLnsAdvancePc:
        address += step * in.Uleb();
        break;
      case kLnsAdvanceLine:
        // A negative advance wraps when cast, and the unsigned sum then lowers the line as
        // intended.
        row.line += static_cast<std::uint64_t>(in.Sleb());
        break;
      case kLnsSetFile:
        row.file = in.Uleb();
        break;
      case kLnsConstAddPc:
        // Moves the address as special opcode 255 would, but emits no row: with base 13 and range
        // 14, 242 / 14 = 17 steps.
        address +=
            step * static_cast<std::uint64_t>((255 - program.opcode_base) / program.line_range);
        break;
      case kLnsFixedAdvancePc:
        // A plain two-byte operand, not LEB128 and not scaled by step.
        address += in.U16();
        break;
      default:
        // Any other standard opcode: skip its arguments, as many as the header says.
        for (int i = 0; i < program.standard_lengths[opcode]; ++i) (void)in.Uleb();
        break;
    }
  }
  return std::nullopt;
}

// Turns a row's file index into a path, empty when the file entry cannot be read. Version 5 counts
// files and directories from 0; older versions count both from 1, with directory 0 meaning the
// compilation directory.
std::string FilePath(const DwarfReader& reader, const Unit& unit, Source& line,
                     const LineProgram& program, std::uint64_t index) {
  Cursor in(line, Cursor::kSmallWindow);
  if (program.version >= 5) {
    Value name;
    std::uint64_t directory = 0;
    in.Seek(program.files);
    if (!ReadEntry(in, program, program.file_format, program.file_count, index, name, directory)) {
      return std::string();
    }
    const std::string file = reader.String(unit, name, &line);
    Value directory_name;
    std::uint64_t unused = 0;
    in.Reset(program.directories);
    if (!ReadEntry(in, program, program.directory_format, program.directory_count, directory,
                   directory_name, unused)) {
      // Without a readable directory the bare file name is still returned.
      return file;
    }
    return Join(reader.String(unit, directory_name, &line), file);
  }
  // Index 0 names no file here, and index - 1 below would wrap.
  if (index == 0) return std::string();
  std::uint64_t directory = 0;
  in.Seek(program.files);
  const std::optional<std::string> file = ReadOldEntry(in, index - 1, true, &directory);
  if (!file.has_value()) return std::string();
  const std::string comp_dir = reader.String(unit, unit.die.comp_dir);
  if (directory == 0) return Join(comp_dir, *file);
  in.Reset(program.directories);
  const std::optional<std::string> dir = ReadOldEntry(in, directory - 1, false, nullptr);
  if (!dir.has_value()) return *file;
  // A relative directory is placed under the compilation directory: "/build", "src" and "a.cpp"
  // give "/build/src/a.cpp".
  return Join(dir->empty() || dir->front() == '/' ? *dir : Join(comp_dir, *dir), *file);
}

}  // namespace svc::debuginfo
