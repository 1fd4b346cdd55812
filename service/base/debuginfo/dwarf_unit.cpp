/*
 * Decodes the pieces of .debug_info in the order a reader meets them: a unit's header, the
 * abbreviation table the header points to, then entry after entry. An entry is just a code
 * followed by bare values, so its layout comes wholly from the table: Find() turns the code into
 * an abbreviation, and ReadValue() takes one value per listed form. The cursor carries the
 * position between calls, so each value has to be consumed exactly, wanted or not, or everything
 * after it is misread. UnitHeader supplies the widths that vary (address size, 32- or 64-bit
 * offsets, version) and must be filled before the table or any value is read.
 */
#include "service/base/debuginfo/dwarf_unit.h"

#include <algorithm>

#include "service/base/debuginfo/dwarf_constants.h"

namespace svc::debuginfo {

bool ReadUnitHeader(Cursor& info, UnitHeader& out) {
  out = UnitHeader();
  out.offset = info.offset();
  std::uint64_t length = info.U32();
  // 0xffffffff announces 64-bit DWARF with the real length in the next 8 bytes; the other values
  // from 0xfffffff0 up are reserved and refused.
  if (length == 0xffffffff) {
    out.dwarf64 = true;
    length = info.U64();
  } else if (length >= 0xfffffff0) {
    return false;
  }
  // The length counts from the byte after the length field. It is compared with what is left,
  // since adding a huge 64-bit length to the offset first could wrap round.
  if (!info.ok() || length > info.size() - info.offset()) return false;
  out.end = info.offset() + length;
  out.version = info.U16();
  // Version 5 puts the unit type and address size before the abbreviation offset; versions 2 to 4
  // have the offset first and no type.
  if (out.version >= 5) {
    out.unit_type = info.U8();
    out.address_size = info.U8();
    out.abbreviations = info.Offset(out.dwarf64);
    if (out.unit_type == kUnitSkeleton || out.unit_type == kUnitSplitCompile) info.Skip(8);
    // Type units carry an 8-byte signature and the type's offset, both stepped over so that
    // first_die lands on the first entry.
    if (out.unit_type == kUnitType || out.unit_type == kUnitSplitType) {
      info.Skip(8);
      (void)info.Offset(out.dwarf64);
    }
  } else {
    out.unit_type = kUnitCompile;
    out.abbreviations = info.Offset(out.dwarf64);
    out.address_size = info.U8();
  }
  out.first_die = info.offset();
  // The version is judged only here, so an unsupported one has been parsed with a neighbouring
  // layout and is then refused. The last test catches a length too short for its own header:
  // length 4 in version 5 gives end 8 but first_die 12.
  return info.ok() && out.version >= 2 && out.version <= 5 &&
         (out.address_size == 4 || out.address_size == 8) && out.first_die <= out.end;
}

namespace {

// The size of a value of that form in the unit; -1 when it varies.
std::int64_t FixedSize(std::uint64_t form, const UnitHeader& unit) {
  // These sizes must agree with what ReadValue() consumes, because SkipAttributes() jumps by their
  // sum while ReadAttributes() reads value by value.
  const std::int64_t offset_size = unit.dwarf64 ? 8 : 4;
  switch (form) {
    case kFormFlagPresent:
    // The value stands in the abbreviation table, so the entry itself spends no bytes on it.
    case kFormImplicitConst:
      return 0;
    case kFormData1:
    case kFormRef1:
    case kFormFlag:
    case kFormStrx1:
    case kFormAddrx1:
      return 1;
    case kFormData2:
    case kFormRef2:
    case kFormStrx2:
    case kFormAddrx2:
      return 2;
    case kFormStrx3:
    case kFormAddrx3:
      return 3;
    case kFormData4:
    case kFormRef4:
    case kFormStrx4:
    case kFormAddrx4:
    case kFormRefSup4:
      return 4;
    case kFormData8:
    case kFormRef8:
    case kFormRefSig8:
    case kFormRefSup8:
      return 8;
    case kFormData16:
      return 16;
    case kFormAddr:
      return unit.address_size;
    case kFormStrp:
    case kFormLineStrp:
    case kFormSecOffset:
    case kFormStrpSup:
    case kFormGnuStrpAlt:
    case kFormGnuRefAlt:
      return offset_size;
    case kFormRefAddr:
      // DWARF 2 gave this form the size of an address; later versions give it the size of an
      // offset.
      return unit.version <= 2 ? unit.address_size : offset_size;
    default:
      // Unknown forms land here too, which sends their entries through ReadValue(), where they are
      // refused.
      return -1;
  }
}

}  // namespace

// The result fits only units with the same address size, offset size and version rules, since
// fixed_size is worked out from them. Use the table only after true: a failed read leaves it
// partly filled.
bool Abbreviations::Read(Cursor& abbrev, std::uint64_t offset, const UnitHeader& unit) {
  entries_.clear();
  attributes_.clear();
  abbrev.Seek(offset);
  while (true) {
    Abbreviation entry;
    entry.code = abbrev.Uleb();
    // Tested before the code is compared with 0, so a table cut off before its closing 0 is
    // refused rather than taken as complete.
    if (!abbrev.ok()) return false;
    if (entry.code == 0) break;
    entry.tag = abbrev.Uleb();
    entry.has_children = abbrev.U8() != 0;
    entry.first = static_cast<std::uint32_t>(attributes_.size());
    while (true) {
      AttributeSpec attribute;
      attribute.name = abbrev.Uleb();
      attribute.form = abbrev.Uleb();
      if (!abbrev.ok()) return false;
      // Only a pair of zeros ends the list.
      if (attribute.name == 0 && attribute.form == 0) break;
      if (attribute.form == kFormImplicitConst) attribute.implicit_const = abbrev.Sleb();
      if (attributes_.size() >= kMaxAttributes) return false;
      attributes_.push_back(attribute);
    }
    entry.count = static_cast<std::uint32_t>(attributes_.size() - entry.first);
    entry.fixed_size = 0;
    // Adds up the sizes until one varies, which makes the sum -1 and stops the loop. With 8-byte
    // addresses, addr, data4, ref4 and flag_present give 8 + 4 + 4 + 0 = 16.
    for (std::size_t i = entry.first; i < attributes_.size() && entry.fixed_size >= 0; ++i) {
      const std::int64_t size = FixedSize(attributes_[i].form, unit);
      entry.fixed_size = size < 0 ? -1 : entry.fixed_size + size;
    }
    // Entries need their own limit, as those without attributes never count towards the one above.
    if (entries_.size() >= kMaxAttributes) return false;
    entries_.push_back(entry);
  }
  dense_ = true;
  // Codes 1, 2, 3 in order allow direct indexing; 900 followed by 7 does not, and is sorted for
  // binary search.
  for (std::size_t i = 0; i < entries_.size() && dense_; ++i) dense_ = entries_[i].code == i + 1;
  if (!dense_) {
    // Stable, so that among entries with the same code Find() returns the one that came first in
    // the table.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Abbreviation& a, const Abbreviation& b) { return a.code < b.code; });
  }
  return true;
}

// The pointer leads into entries_, so the next Read() invalidates it.
const Abbreviation* Abbreviations::Find(std::uint64_t code) const {
  if (dense_) return code >= 1 && code <= entries_.size() ? &entries_[code - 1] : nullptr;
  const auto it = std::lower_bound(
      entries_.begin(), entries_.end(), code,
      [](const Abbreviation& entry, std::uint64_t wanted) { return entry.code < wanted; });
  return it != entries_.end() && it->code == code ? &*it : nullptr;
}

namespace {

// Sets out; true when the value's bytes were there.
bool Got(Cursor& in, Value& out, ValueKind kind, std::uint64_t number) {
  // The caller's read, passed as number, has already run by now, so in.ok() below reports on it.
  // out is set even when that read failed.
  out.kind = kind;
  out.number = number;
  return in.ok();
}

// A value that is skipped: count bytes.
bool Skipped(Cursor& in, Value& out, std::uint64_t count) {
  in.Skip(count);
  return Got(in, out, ValueKind::kOther, 0);
}

}  // namespace

bool ReadValue(Cursor& in, const UnitHeader& unit, std::uint64_t form, std::int64_t implicit_const,
               Value& out) {
  const std::uint64_t offset_size = unit.dwarf64 ? 8 : 4;
  switch (form) {
    case kFormAddr:
      return Got(in, out, ValueKind::kAddress, in.Unsigned(unit.address_size));
    case kFormAddrx:
    case kFormGnuAddrIndex:
      return Got(in, out, ValueKind::kAddressIndex, in.Uleb());
    case kFormAddrx1:
    case kFormAddrx2:
    case kFormAddrx3:
    case kFormAddrx4:
      // The width comes from the distance between form codes, addrx3 giving 3 bytes, so the four
      // constants must stay consecutive. The strx forms below work the same way.
      return Got(in, out, ValueKind::kAddressIndex,
                 in.Unsigned(static_cast<int>(form - kFormAddrx1 + 1)));
    case kFormBlock1:
      // The length prefix is consumed as the argument is evaluated, then that many bytes are
      // skipped: 3, 1, 2, 3 takes four bytes in all.
      return Skipped(in, out, in.U8());
    case kFormBlock2:
      return Skipped(in, out, in.U16());
    case kFormBlock4:
      return Skipped(in, out, in.U32());
    case kFormBlock:
    case kFormExprloc:
      return Skipped(in, out, in.Uleb());
    case kFormData1:
    case kFormFlag:
      return Got(in, out, ValueKind::kConstant, in.Unsigned(1));
    case kFormData2:
      return Got(in, out, ValueKind::kConstant, in.Unsigned(2));
    case kFormData4:
      return Got(in, out, ValueKind::kConstant, in.Unsigned(4));
    case kFormData8:
      return Got(in, out, ValueKind::kConstant, in.Unsigned(8));
    case kFormData16:
      return Skipped(in, out, 16);
    case kFormSdata:
      // Negative numbers are kept as their 64-bit pattern, so a user has to cast back to signed.
      return Got(in, out, ValueKind::kConstant, static_cast<std::uint64_t>(in.Sleb()));
    case kFormUdata:
      return Got(in, out, ValueKind::kConstant, in.Uleb());
    case kFormImplicitConst:
      return Got(in, out, ValueKind::kConstant, static_cast<std::uint64_t>(implicit_const));
    case kFormFlagPresent:
      return Got(in, out, ValueKind::kConstant, 1);
    case kFormString: {
      // Taken before the skip, because the string is reported by where it starts.
      const std::uint64_t start = in.offset();
      in.SkipCString();
      return Got(in, out, ValueKind::kInlineString, start);
    }
    case kFormStrp:
      return Got(in, out, ValueKind::kStringOffset, in.Offset(unit.dwarf64));
    case kFormLineStrp:
      return Got(in, out, ValueKind::kLineStringOffset, in.Offset(unit.dwarf64));
    case kFormStrpSup:
    case kFormGnuStrpAlt:
    case kFormGnuRefAlt:
      return Skipped(in, out, offset_size);
    case kFormStrx:
    case kFormGnuStrIndex:
      return Got(in, out, ValueKind::kStringIndex, in.Uleb());
    case kFormStrx1:
    case kFormStrx2:
    case kFormStrx3:
    case kFormStrx4:
      return Got(in, out, ValueKind::kStringIndex,
                 in.Unsigned(static_cast<int>(form - kFormStrx1 + 1)));
    case kFormRef1:
      return Got(in, out, ValueKind::kUnitReference, in.Unsigned(1));
    case kFormRef2:
      return Got(in, out, ValueKind::kUnitReference, in.Unsigned(2));
    case kFormRef4:
      return Got(in, out, ValueKind::kUnitReference, in.Unsigned(4));
    case kFormRef8:
      return Got(in, out, ValueKind::kUnitReference, in.Unsigned(8));
    case kFormRefUdata:
      return Got(in, out, ValueKind::kUnitReference, in.Uleb());
    case kFormRefAddr:
      return Skipped(in, out, unit.version <= 2 ? unit.address_size : offset_size);
    case kFormRefSig8:
    case kFormRefSup8:
      return Skipped(in, out, 8);
    case kFormRefSup4:
      return Skipped(in, out, 4);
    case kFormSecOffset:
      return Got(in, out, ValueKind::kSectionOffset, in.Offset(unit.dwarf64));
    case kFormLoclistx:
      (void)in.Uleb();
      return Got(in, out, ValueKind::kOther, 0);
    case kFormRnglistx:
      return Got(in, out, ValueKind::kRangeListIndex, in.Uleb());
    case kFormIndirect: {
      const std::uint64_t actual = in.Uleb();
      // One level only: an indirect form naming another indirect (or an implicit constant,
      // whose value lives in the abbreviation) is malformed.
      if (actual == kFormIndirect || actual == kFormImplicitConst) return false;
      // The form actually used precedes the value. Since another indirect was refused above, the
      // recursion goes one level deep at most, and the 0 passed as implicit constant is never
      // used.
      return in.ok() && ReadValue(in, unit, actual, 0, out);
    }
    default:
      // Without knowing the form there is no telling where the next value starts, so the read
      // cannot go on.
      return false;
  }
}

bool ReadDie(Cursor& info, const UnitHeader& unit, const Abbreviations& abbreviations, Die& out) {
  out = Die();
  out.offset = info.offset();
  const std::uint64_t code = info.Uleb();
  if (!info.ok()) return false;
  // A null entry is its code alone. out was reset above, so its tag stays 0, which is how the
  // caller recognises it.
  if (code == 0) return info.offset() <= unit.end;
  const Abbreviation* abbreviation = abbreviations.Find(code);
  if (abbreviation == nullptr) return false;
  return ReadAttributes(info, unit, abbreviations, *abbreviation, out);
}

// Neither resets out nor sets its offset: a caller that comes here without ReadDie() must do both.
bool ReadAttributes(Cursor& info, const UnitHeader& unit, const Abbreviations& abbreviations,
                    const Abbreviation& abbreviation, Die& out) {
  out.tag = abbreviation.tag;
  out.has_children = abbreviation.has_children;
  for (std::uint32_t i = 0; i < abbreviation.count; ++i) {
    const AttributeSpec& attribute = abbreviations.Attribute(abbreviation.first + i);
    Value value;
    // Values are read for unwanted attributes as well, since that is what moves the cursor to the
    // next one.
    if (!ReadValue(info, unit, attribute.form, attribute.implicit_const, value)) return false;
    switch (attribute.name) {
      case kAtName:
        out.name = value;
        break;
      // Both names share one field; if an entry has both, the later one stays.
      case kAtLinkageName:
      case kAtMipsLinkageName:
        out.linkage_name = value;
        break;
      case kAtDeclarationOfDefinition:
        out.declaration = value;
        break;
      case kAtAbstractOrigin:
        out.abstract_origin = value;
        break;
      case kAtSibling:
        out.sibling = value;
        break;
      case kAtLowPc:
        out.low_pc = value;
        break;
      case kAtHighPc:
        out.high_pc = value;
        break;
      case kAtRanges:
        out.ranges = value;
        break;
      case kAtCallFile:
        out.call_file = value;
        break;
      case kAtCallLine:
        out.call_line = value;
        break;
      case kAtStmtList:
        out.stmt_list = value;
        break;
      case kAtCompDir:
        out.comp_dir = value;
        break;
      case kAtStrOffsetsBase:
        out.str_offsets_base = value;
        break;
      case kAtAddrBase:
        out.addr_base = value;
        break;
      case kAtRnglistsBase:
        out.rnglists_base = value;
        break;
      default:
        break;
    }
  }
  // The unit's end is checked once, after the last value, so an entry running into the next unit
  // is refused.
  return info.ok() && info.offset() <= unit.end;
}

bool SkipAttributes(Cursor& info, const UnitHeader& unit, const Abbreviations& abbreviations,
                    const Abbreviation& abbreviation) {
  // A known total, 0 included, lets the whole entry be passed in one step.
  if (abbreviation.fixed_size >= 0) {
    info.Skip(static_cast<std::uint64_t>(abbreviation.fixed_size));
  } else {
    // A single varying form means walking all the values, each decoded and dropped.
    for (std::uint32_t i = 0; i < abbreviation.count; ++i) {
      const AttributeSpec& attribute = abbreviations.Attribute(abbreviation.first + i);
      Value value;
      if (!ReadValue(info, unit, attribute.form, attribute.implicit_const, value)) return false;
    }
  }
  return info.ok() && info.offset() <= unit.end;
}

}  // namespace svc::debuginfo
