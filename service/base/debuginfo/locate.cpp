/*
 * Turns a link-time address into a function name, a source file and a line. Locate takes the name
 * from the symbol table, chooses the ELF file whose DWARF to use and passes its sections to
 * LocateInDwarf, which goes from the unit to the function scope and then to the line row. A step
 * that fails ends the search with what was found so far. OpenSections owns the sources, and View
 * hands out bare pointers to them, so it must outlive each use of the view.
 */
#include "service/base/debuginfo/locate.h"

#include <limits>
#include <memory>
#include <optional>

#include "service/base/debuginfo/cursor.h"
#include "service/base/debuginfo/dwarf_aranges.h"
#include "service/base/debuginfo/dwarf_line.h"
#include "service/base/debuginfo/dwarf_reader.h"
#include "service/base/debuginfo/dwarf_scope.h"
#include "service/base/debuginfo/elf_file.h"

namespace svc::debuginfo {
namespace {

// The DWARF sections of one file, opened (not read).
struct OpenSections {
  explicit OpenSections(const ElfFile& file)
      : info(file.Bytes(".debug_info")),
        abbrev(file.Bytes(".debug_abbrev")),
        aranges(file.Bytes(".debug_aranges")),
        line(file.Bytes(".debug_line")),
        str(file.Bytes(".debug_str")),
        line_str(file.Bytes(".debug_line_str")),
        str_offsets(file.Bytes(".debug_str_offsets")),
        addr(file.Bytes(".debug_addr")),
        rnglists(file.Bytes(".debug_rnglists")),
        ranges(file.Bytes(".debug_ranges")) {}

  DwarfSections View() const {
    return DwarfSections{info.get(),     abbrev.get(),   aranges.get(),     line.get(),
                         str.get(),      line_str.get(), str_offsets.get(), addr.get(),
                         rnglists.get(), ranges.get()};
  }

  std::unique_ptr<Source> info, abbrev, aranges, line, str, line_str, str_offsets, addr, rnglists,
      ranges;
};

// The unit holding pc: from the address-range table, else (a unit missing from it, or no table
// at all, as clang writes) from the ranges of each unit's own entry.
std::optional<std::uint64_t> FindUnit(const DwarfReader& reader, std::uint64_t pc) {
  const DwarfSections& sections = reader.sections();
  if (sections.info == nullptr) return std::nullopt;
  if (sections.aranges != nullptr) {
    // A hit is taken as it is; a miss is not final and falls through to the walk over the units.
    if (std::optional<std::uint64_t> unit = FindUnitInAranges(*sections.aranges, pc)) return unit;
  }
  // This cursor reads unit headers and jumps from one to the next, so a small window is enough.
  Cursor info(*sections.info, Cursor::kSmallWindow);
  std::uint64_t offset = 0;
  while (offset < info.size()) {
    info.Reset(offset);
    UnitHeader header;
    const bool readable = ReadUnitHeader(info, header);
    // This also makes offset grow on each pass, so the loop ends on damaged data. A unit that is
    // unreadable but has a known end is skipped.
    if (header.end <= offset) break;  // the length itself is unreadable: no way to go on
    if (readable) {
      Unit unit;
      if (reader.OpenUnit(offset, unit) && reader.Holds(unit, unit.die, pc) == true) return offset;
    }
    offset = header.end;
  }
  return std::nullopt;
}

// The separate debug file of file under root, by its build id; empty when it has none.
std::string DebugFilePath(const ElfFile& file, const std::string& root) {
  const std::string id = file.BuildId();
  // The first two digits name the folder and the rest the file: "01abff" gives
  // root/.build-id/01/abff.debug. A shorter id would leave too little for the file name.
  if (id.size() < 4) return std::string();
  return root + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
}

}  // namespace

SourceLocation LocateInDwarf(const DwarfSections& sections, std::uint64_t pc) {
  const DwarfReader reader(sections);
  SourceLocation out;
  const std::optional<std::uint64_t> unit_offset = FindUnit(reader, pc);
  Unit unit;
  if (!unit_offset.has_value() || !reader.OpenUnit(*unit_offset, unit)) return out;
  const Scope scope = FindScope(reader, unit, pc);
  // Set before the line table is touched, so the name survives when no file or line can be found.
  if (scope.found) out.function = FunctionName(reader, unit, scope.function);
  Source* line = reader.sections().line;
  LineProgram program;
  if (line == nullptr || !unit.die.stmt_list.present() ||
      !ReadLineProgram(*line, unit.die.stmt_list.number, unit.header.address_size, program)) {
    return out;
  }
  std::uint64_t file = 0;
  // The row for inlined code would name the inlined body's file, so the call's own file and line
  // are used. In either case file is a number that FilePath resolves through the line program.
  if (scope.inlined) {
    file = scope.call_file;
    out.line = scope.call_line;
  } else if (const std::optional<LineRow> row = FindRow(*line, program, pc)) {
    file = row->file;
    out.line = row->line;
  } else {
    return out;
  }
  out.file = FilePath(reader, unit, *line, program, file);
  // Keeps the rule that the line is 0 whenever the file is unknown.
  if (out.file.empty()) out.line = 0;
  return out;
}

SourceLocation Locate(const std::string& path, std::uint64_t address,
                      const std::string& debug_root) {
  SourceLocation out;
  const std::unique_ptr<ElfFile> file = ElfFile::Open(path);
  if (file == nullptr) return out;
  out.function = file->SymbolAt(address);
  std::unique_ptr<ElfFile> debug_file;
  const ElfFile* dwarf_file = file.get();
  // The separate file is tried only when this one has no .debug_info. If it cannot be opened,
  // dwarf_file stays on the original and the DWARF lookup comes back empty.
  if (file->Find(".debug_info") == nullptr) {
    const std::string debug_path = DebugFilePath(*file, debug_root);
    if (!debug_path.empty()) debug_file = ElfFile::Open(debug_path);
    if (debug_file != nullptr) dwarf_file = debug_file.get();
  }
  // Declared after file and debug_file, so the sources are destroyed before the ElfFile they came
  // from.
  const OpenSections sections(*dwarf_file);
  const SourceLocation found = LocateInDwarf(sections.View(), address);
  out.file = found.file;
  out.line = found.line;
  // The names are tried in order: this file's symbols, the DWARF name, then the separate file's
  // symbols, which may remain when this file was stripped.
  if (out.function.empty()) out.function = found.function;
  if (out.function.empty() && debug_file != nullptr) out.function = debug_file->SymbolAt(address);
  return out;
}

}  // namespace svc::debuginfo
