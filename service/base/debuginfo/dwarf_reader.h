// Reading one file's DWARF: the sections a lookup may need, a unit opened with its abbreviations
// and its own entry, and the resolution of raw values (strings through .debug_str,
// .debug_line_str or .debug_str_offsets, addresses through .debug_addr, range lists through
// .debug_rnglists or .debug_ranges). Every read goes through a bounded cursor; what cannot be
// resolved (a missing section, an offset out of range) comes back empty. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/base/debuginfo/dwarf_unit.h"
#include "service/base/debuginfo/source.h"

namespace svc::debuginfo {

// The DWARF sections of one file; an absent one is nullptr.
struct DwarfSections {
  Source* info = nullptr;
  Source* abbrev = nullptr;
  Source* aranges = nullptr;
  Source* line = nullptr;
  Source* str = nullptr;
  Source* line_str = nullptr;
  Source* str_offsets = nullptr;
  Source* addr = nullptr;
  Source* rnglists = nullptr;
  Source* ranges = nullptr;
};

// A compilation unit opened for lookups.
struct Unit {
  UnitHeader header;
  Abbreviations abbreviations;
  Die die;                         // the unit's own entry
  std::uint64_t base_address = 0;  // its low_pc: the base of its range lists
  std::uint64_t addr_base = 0;     // of its addresses in .debug_addr
  std::uint64_t str_offsets_base = 0;
  std::uint64_t rnglists_base = 0;
};

class DwarfReader {
 public:
  // Longest string kept (longer ones are cut).
  static constexpr std::size_t kMaxString = 16 * 1024;

  explicit DwarfReader(const DwarfSections& sections) : sections_(sections) {}

  [[nodiscard]] const DwarfSections& sections() const { return sections_; }

  // Opens the compilation (or partial) unit at offset of .debug_info. False when it is of another
  // kind or malformed.
  [[nodiscard]] bool OpenUnit(std::uint64_t offset, Unit& out) const;

  // The text of a string value; an inline string lies in inline_section (.debug_info when null).
  // Empty when it cannot be read.
  [[nodiscard]] std::string String(const Unit& unit, const Value& value,
                                   Source* inline_section = nullptr) const;
  // The address of an address value; nullopt for another kind or an unreadable index.
  [[nodiscard]] std::optional<std::uint64_t> Address(const Unit& unit, const Value& value) const;
  // Whether the address ranges of die (low_pc/high_pc, or ranges) hold pc; nullopt when die has
  // none or they cannot be read.
  [[nodiscard]] std::optional<bool> Holds(const Unit& unit, const Die& die, std::uint64_t pc) const;

 private:
  std::optional<bool> RangeListHolds(const Unit& unit, const Value& ranges, std::uint64_t pc) const;
  std::optional<bool> OldRangeListHolds(const Unit& unit, std::uint64_t offset,
                                        std::uint64_t pc) const;
  std::optional<std::uint64_t> IndexedAddress(const Unit& unit, std::uint64_t index) const;

  DwarfSections sections_;
};

}  // namespace svc::debuginfo
