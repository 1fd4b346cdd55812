// Where a link-time address of an ELF file lies in the source: the function holding it, and the
// file and line, from the file's symbol table and DWARF (or those of its separate debug file,
// found by build id). Each call opens the files and reads, through small windows, only what this
// address needs: the section headers, the symbol table, the address ranges, one unit's entries up
// to the function, and its line program up to the row. Nothing is kept between calls; the memory
// used is a few windows of 16 KiB, freed on return. Where calls were inlined, the outermost
// function (the one the code physically sits in) and the line of the call within it are given.
// Thread-safe (nothing shared). Never fails: what cannot be read or found is empty (line 0).
#pragma once

#include <cstdint>
#include <string>

#include "service/base/debuginfo/dwarf_reader.h"

namespace svc::debuginfo {

struct SourceLocation {
  std::string function;    // the raw (mangled) symbol, else the DWARF name; empty when unknown
  std::string file;        // the source file recorded at build time; empty when unknown
  std::uint64_t line = 0;  // 0 when unknown (always when the file is)
};

// debug_root is the folder of separate debug files (their .build-id tree).
[[nodiscard]] SourceLocation Locate(const std::string& path, std::uint64_t address,
                                    const std::string& debug_root = "/usr/lib/debug");

// The part of Locate that reads DWARF: the file, the line and the DWARF name of the function
// holding pc, from a file's DWARF sections.
[[nodiscard]] SourceLocation LocateInDwarf(const DwarfSections& sections, std::uint64_t pc);

}  // namespace svc::debuginfo
