// The building blocks of .debug_info, read from a cursor: a unit's header (DWARF 2 to 5, 32- or
// 64-bit), its abbreviation table, and one entry (DIE) with the attributes symbolisation needs,
// every other attribute skipped by its form. Values are kept raw (a string is its offset or
// index, an address may be an index into .debug_addr): resolving them is the caller's business.
// Malformed input (a length past the end, an unknown form or abbreviation) makes a read return
// false; nothing here reads beyond the section or the unit.
#pragma once

#include <cstdint>
#include <vector>

#include "service/base/debuginfo/cursor.h"

namespace svc::debuginfo {

struct UnitHeader {
  std::uint64_t offset = 0;         // of the unit in .debug_info
  std::uint64_t end = 0;            // one past its last byte
  std::uint64_t first_die = 0;      // offset of the unit's own entry
  std::uint64_t abbreviations = 0;  // offset of its table in .debug_abbrev
  std::uint16_t version = 0;
  std::uint8_t unit_type = 0;  // DWARF 5's type; kUnitCompile for older versions
  std::uint8_t address_size = 0;
  bool dwarf64 = false;
};

// Reads the header of the unit at the cursor; on success the cursor stands at first_die. False
// for a malformed header (the cursor may have moved); a header whose unit extends past the
// section is malformed.
[[nodiscard]] bool ReadUnitHeader(Cursor& info, UnitHeader& out);

struct AttributeSpec {
  std::uint64_t name = 0;
  std::uint64_t form = 0;
  std::int64_t implicit_const = 0;
};

struct Abbreviation {
  std::uint64_t code = 0;
  std::uint64_t tag = 0;
  bool has_children = false;
  std::uint32_t first = 0;       // index of its first attribute in the table's list
  std::uint32_t count = 0;       // number of attributes
  std::int64_t fixed_size = -1;  // bytes of all its values when each form has a fixed size
};

class Abbreviations {
 public:
  // At most this many attributes in all are read; a larger table is refused.
  static constexpr std::size_t kMaxAttributes = 1 << 16;

  // Reads the table at offset, for the unit (whose format fixes the size of some forms); false
  // when it is malformed or too large.
  [[nodiscard]] bool Read(Cursor& abbrev, std::uint64_t offset, const UnitHeader& unit);
  // The abbreviation of that code; nullptr when there is none.
  [[nodiscard]] const Abbreviation* Find(std::uint64_t code) const;
  [[nodiscard]] const AttributeSpec& Attribute(std::uint32_t index) const {
    return attributes_[index];
  }

 private:
  std::vector<Abbreviation> entries_;  // codes 1..n usually: entries_[code - 1]
  std::vector<AttributeSpec> attributes_;
  bool dense_ = true;
};

// A raw attribute value.
enum class ValueKind : std::uint8_t {
  kNone,              // absent
  kConstant,          // data, flag, udata, sdata (as its bits), implicit_const
  kAddress,           // addr
  kAddressIndex,      // addrx: an index into .debug_addr
  kInlineString,      // string: the offset of its first byte in the section read
  kStringOffset,      // strp: an offset into .debug_str
  kLineStringOffset,  // line_strp: an offset into .debug_line_str
  kStringIndex,       // strx: an index into .debug_str_offsets
  kSectionOffset,     // sec_offset
  kRangeListIndex,    // rnglistx
  kUnitReference,     // ref1/2/4/8/udata: an offset from the unit's start
  kOther,             // a value symbolisation does not use (blocks, references elsewhere, ...)
};

struct Value {
  ValueKind kind = ValueKind::kNone;
  std::uint64_t number = 0;

  [[nodiscard]] bool present() const { return kind != ValueKind::kNone; }
};

// Reads the value of one attribute of form form (for kFormImplicitConst, implicit_const is the
// value). False for an unknown form, or when the bytes run out.
[[nodiscard]] bool ReadValue(Cursor& in, const UnitHeader& unit, std::uint64_t form,
                             std::int64_t implicit_const, Value& out);

// One entry with the attributes symbolisation uses.
struct Die {
  std::uint64_t offset = 0;  // in .debug_info
  std::uint64_t tag = 0;     // 0 for the null entry that ends a list of children
  bool has_children = false;
  Value name, linkage_name, declaration, abstract_origin, sibling;
  Value low_pc, high_pc, ranges, call_file, call_line;
  Value stmt_list, comp_dir, str_offsets_base, addr_base, rnglists_base;
};

// Reads the entry at the cursor (within the unit). False when it is malformed or ends past the
// unit.
[[nodiscard]] bool ReadDie(Cursor& info, const UnitHeader& unit, const Abbreviations& abbreviations,
                           Die& out);

// The two halves of ReadDie, for a reader that looks at the abbreviation (its tag) before
// deciding whether the values are worth reading: the values of an entry whose code was read,
// kept or skipped. False when they are malformed or end past the unit.
[[nodiscard]] bool ReadAttributes(Cursor& info, const UnitHeader& unit,
                                  const Abbreviations& abbreviations,
                                  const Abbreviation& abbreviation, Die& out);
[[nodiscard]] bool SkipAttributes(Cursor& info, const UnitHeader& unit,
                                  const Abbreviations& abbreviations,
                                  const Abbreviation& abbreviation);

}  // namespace svc::debuginfo
