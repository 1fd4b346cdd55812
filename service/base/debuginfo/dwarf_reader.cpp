/*
 * Opens a unit and resolves its raw attribute values into strings, addresses and answers on
 * whether code ranges hold an address. OpenUnit has to succeed first, because it fills in the
 * bases that later index lookups add to. Range questions enter through Holds, which compares low
 * and high addresses itself or passes a range list on to the decoder for the unit's version.
 * There, false means the ranges were read and miss the address, while nullopt means the answer is
 * unknown.
 */
#include "service/base/debuginfo/dwarf_reader.h"

#include <limits>

#include "service/base/debuginfo/cursor.h"
#include "service/base/debuginfo/dwarf_constants.h"

namespace svc::debuginfo {
namespace {

// base + index * size, or nullopt when it overflows.
std::optional<std::uint64_t> Entry(std::uint64_t base, std::uint64_t index, std::uint64_t size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing first tests the product without computing it; size must not be 0. With size 8, index
  // 2^61 exceeds kMax / 8 = 2^61 - 1 and is refused.
  if (index > kMax / size || base > kMax - index * size) return std::nullopt;
  return base + index * size;
}

// Whether [begin, end) holds pc.
bool InRange(std::uint64_t begin, std::uint64_t end, std::uint64_t pc) {
  return begin <= pc && pc < end;
}

// Width of an offset table entry, which follows the unit's DWARF format and not its address size.
std::uint64_t OffsetSize(const Unit& unit) { return unit.header.dwarf64 ? 8 : 4; }

}  // namespace

bool DwarfReader::OpenUnit(std::uint64_t offset, Unit& out) const {
  // Only these two sections are needed to open a unit; the others are checked where a value calls
  // for them.
  if (sections_.info == nullptr || sections_.abbrev == nullptr) return false;
  Cursor info(*sections_.info, Cursor::kSmallWindow);
  info.Seek(offset);
  if (!ReadUnitHeader(info, out.header)) return false;
  if (out.header.unit_type != kUnitCompile && out.header.unit_type != kUnitPartial) return false;
  Cursor abbrev(*sections_.abbrev);
  if (!out.abbreviations.Read(abbrev, out.header.abbreviations, out.header)) return false;
  // Continues from where the header ended, and needs the abbreviations just read to decode the
  // entry.
  if (!ReadDie(info, out.header, out.abbreviations, out.die)) return false;
  if (out.die.tag != kTagCompileUnit && out.die.tag != kTagPartialUnit) return false;
  // The bases go in before Address is called, since low_pc may itself be an index into .debug_addr
  // that counts from addr_base.
  out.addr_base = out.die.addr_base.number;
  out.str_offsets_base = out.die.str_offsets_base.number;
  out.rnglists_base = out.die.rnglists_base.number;
  // Without a usable low_pc the base is 0, and offsets in range lists then act as plain addresses.
  out.base_address = Address(out, out.die.low_pc).value_or(0);
  return true;
}

std::string DwarfReader::String(const Unit& unit, const Value& value,
                                Source* inline_section) const {
  Source* source = nullptr;
  std::uint64_t offset = value.number;
  switch (value.kind) {
    case ValueKind::kInlineString:
      source = inline_section != nullptr ? inline_section : sections_.info;
      break;
    case ValueKind::kStringOffset:
      source = sections_.str;
      break;
    case ValueKind::kLineStringOffset:
      source = sections_.line_str;
      break;
    // Takes two steps: the index picks an offset from .debug_str_offsets, and that offset leads
    // into .debug_str. With a base of 8 and 4-byte offsets, index 3 is read at 8 + 3 * 4 = 20.
    case ValueKind::kStringIndex: {
      if (sections_.str_offsets == nullptr) return std::string();
      const auto at = Entry(unit.str_offsets_base, value.number, OffsetSize(unit));
      if (!at.has_value()) return std::string();
      Cursor offsets(*sections_.str_offsets, Cursor::kSmallWindow);
      offsets.Seek(*at);
      offset = offsets.Offset(unit.header.dwarf64);
      if (!offsets.ok()) return std::string();
      source = sections_.str;
      break;
    }
    default:
      return std::string();
  }
  if (source == nullptr) return std::string();
  Cursor in(*source, Cursor::kSmallWindow);
  in.Seek(offset);
  std::string text = in.CString(kMaxString);
  // A failed read gives an empty string, not the part read so far.
  return in.ok() ? text : std::string();
}

std::optional<std::uint64_t> DwarfReader::IndexedAddress(const Unit& unit,
                                                         std::uint64_t index) const {
  if (sections_.addr == nullptr) return std::nullopt;
  const auto at = Entry(unit.addr_base, index, unit.header.address_size);
  if (!at.has_value()) return std::nullopt;
  Cursor in(*sections_.addr, Cursor::kSmallWindow);
  in.Seek(*at);
  const std::uint64_t address = in.Unsigned(unit.header.address_size);
  if (!in.ok()) return std::nullopt;
  return address;
}

std::optional<std::uint64_t> DwarfReader::Address(const Unit& unit, const Value& value) const {
  if (value.kind == ValueKind::kAddress) return value.number;
  if (value.kind == ValueKind::kAddressIndex) return IndexedAddress(unit, value.number);
  // A constant is refused, so a high_pc that is a length cannot pass for an address.
  return std::nullopt;
}

std::optional<bool> DwarfReader::Holds(const Unit& unit, const Die& die, std::uint64_t pc) const {
  // Both ends are required: an entry with low_pc but no high_pc goes on to its range list, where
  // low_pc may serve just as the base.
  if (die.low_pc.present() && die.high_pc.present()) {
    const std::optional<std::uint64_t> low = Address(unit, die.low_pc);
    if (!low.has_value()) return std::nullopt;
    // The length is compared with pc - low, because low + length could wrap. For low 0x1040 and
    // length 0x20, 0x105f is inside and 0x1060 is not.
    if (die.high_pc.kind == ValueKind::kConstant) {
      // A length from low_pc.
      return pc >= *low && pc - *low < die.high_pc.number;
    }
    const std::optional<std::uint64_t> high = Address(unit, die.high_pc);
    if (!high.has_value()) return std::nullopt;
    return InRange(*low, *high, pc);
  }
  if (die.ranges.present()) return RangeListHolds(unit, die.ranges, pc);
  return std::nullopt;
}

std::optional<bool> DwarfReader::RangeListHolds(const Unit& unit, const Value& ranges,
                                                std::uint64_t pc) const {
  // Before DWARF 4, section offsets were written in plain data forms, so a constant counts as an
  // offset too.
  const bool offset_kind =
      ranges.kind == ValueKind::kSectionOffset || ranges.kind == ValueKind::kConstant;
  if (unit.header.version < 5) {
    if (!offset_kind) return std::nullopt;
    return OldRangeListHolds(unit, ranges.number, pc);
  }
  if (sections_.rnglists == nullptr) return std::nullopt;
  std::uint64_t list = ranges.number;
  if (ranges.kind == ValueKind::kRangeListIndex) {
    const auto at = Entry(unit.rnglists_base, ranges.number, OffsetSize(unit));
    if (!at.has_value()) return std::nullopt;
    Cursor offsets(*sections_.rnglists, Cursor::kSmallWindow);
    offsets.Seek(*at);
    const std::uint64_t relative = offsets.Offset(unit.header.dwarf64);
    if (!offsets.ok()) return std::nullopt;
    // Entries of the offset table are relative to the table's own start, the same base the index
    // was counted from.
    list = unit.rnglists_base + relative;
  } else if (!offset_kind) {
    return std::nullopt;
  }
  const int address_size = unit.header.address_size;
  Cursor in(*sections_.rnglists, Cursor::kSmallWindow);
  in.Seek(list);
  // Applies to offset pairs alone, until a base entry in the list replaces it.
  std::uint64_t base = unit.base_address;
  // Each entry takes at least one byte: the loop ends with the section at the latest.
  while (in.ok()) {
    switch (in.U8()) {
      case kRleEndOfList:
        // Checked again so that a failed read is not taken for the end of the list, which would
        // turn unknown into a firm false.
        return in.ok() ? std::optional<bool>(false) : std::nullopt;
      case kRleBaseAddressx: {
        const auto address = IndexedAddress(unit, in.Uleb());
        if (!address.has_value()) return std::nullopt;
        base = *address;
        break;
      }
      case kRleStartxEndx: {
        const auto begin = IndexedAddress(unit, in.Uleb());
        const auto end = IndexedAddress(unit, in.Uleb());
        // An entry that cannot be resolved might be the one holding pc, so the search cannot go on
        // to answer false.
        if (!begin.has_value() || !end.has_value()) return std::nullopt;
        if (InRange(*begin, *end, pc)) return true;
        break;
      }
      case kRleStartxLength: {
        const auto begin = IndexedAddress(unit, in.Uleb());
        const std::uint64_t length = in.Uleb();
        if (!begin.has_value()) return std::nullopt;
        if (pc >= *begin && pc - *begin < length) return true;
        break;
      }
      case kRleOffsetPair: {
        const std::uint64_t begin = in.Uleb();
        const std::uint64_t end = in.Uleb();
        // With base 0x1000, the pair 0x100, 0x180 covers [0x1100, 0x1180).
        if (InRange(base + begin, base + end, pc)) return true;
        break;
      }
      case kRleBaseAddress:
        base = in.Unsigned(address_size);
        break;
      case kRleStartEnd: {
        const std::uint64_t begin = in.Unsigned(address_size);
        const std::uint64_t end = in.Unsigned(address_size);
        if (in.ok() && InRange(begin, end, pc)) return true;
        break;
      }
      case kRleStartLength: {
        const std::uint64_t begin = in.Unsigned(address_size);
        const std::uint64_t length = in.Uleb();
        if (in.ok() && pc >= begin && pc - begin < length) return true;
        break;
      }
      default:
        // The operands of an unknown kind have no known length, so the next entry cannot be
        // located.
        return std::nullopt;
    }
  }
  // The section ran out before an end-of-list entry.
  return std::nullopt;
}

std::optional<bool> DwarfReader::OldRangeListHolds(const Unit& unit, std::uint64_t offset,
                                                   std::uint64_t pc) const {
  if (sections_.ranges == nullptr) return std::nullopt;
  const int address_size = unit.header.address_size;
  // The largest address of the unit's size, as a begin value, marks an entry that sets the base
  // instead of giving a range.
  const std::uint64_t selects_base =
      address_size == 8 ? std::numeric_limits<std::uint64_t>::max() : 0xffffffffu;
  Cursor in(*sections_.ranges, Cursor::kSmallWindow);
  in.Seek(offset);
  std::uint64_t base = unit.base_address;
  // Each pass consumes two addresses, so the loop stops at the end of the section at the latest.
  while (true) {
    const std::uint64_t begin = in.Unsigned(address_size);
    const std::uint64_t end = in.Unsigned(address_size);
    // Comes before the test for two zeros, so that a truncated list is not reported as a finished
    // one.
    if (!in.ok()) return std::nullopt;
    if (begin == 0 && end == 0) return false;
    if (begin == selects_base) {
      // Later pairs count from here; the entry itself covers no code.
      base = end;
    } else if (InRange(base + begin, base + end, pc)) {
      return true;
    }
  }
}

}  // namespace svc::debuginfo
