/*
 * Streams through the sets of an address-range table and returns the unit of the first tuple that
 * holds the address. A set that cannot be used is left by jumping to its end; a bad length gives
 * no such point, so it ends the search.
 */
#include "service/base/debuginfo/dwarf_aranges.h"

#include "service/base/debuginfo/cursor.h"

namespace svc::debuginfo {

std::optional<std::uint64_t> FindUnitInAranges(Source& aranges, std::uint64_t pc) {
  Cursor in(aranges);
  while (!in.AtEnd()) {
    const std::uint64_t set_start = in.offset();
    std::uint64_t length = in.U32();
    bool dwarf64 = false;
    if (length == 0xffffffff) {
      dwarf64 = true;
      length = in.U64();
    } else if (length >= 0xfffffff0) {
      return std::nullopt;
    }
    if (!in.ok() || length > in.size() - in.offset()) return std::nullopt;
    const std::uint64_t set_end = in.offset() + length;
    const std::uint16_t version = in.U16();
    const std::uint64_t unit = in.Offset(dwarf64);
    const std::uint8_t address_size = in.U8();
    const std::uint8_t segment_size = in.U8();
    if (!in.ok() || in.offset() > set_end || version != 2 || segment_size != 0 ||
        (address_size != 4 && address_size != 8)) {
      // Reset() and not Seek(), because a header read may have failed the cursor.
      in.Reset(set_end);
      continue;
    }
    // The tuples start at a multiple of their size from the set's start.
    const std::uint64_t tuple = 2u * address_size;
    // With a 4-byte length and 8-byte addresses the header takes 12 bytes and a tuple 16, so 4 are
    // skipped; the outer remainder gives 0 when already aligned.
    in.Skip((tuple - (in.offset() - set_start) % tuple) % tuple);
    while (in.ok() && in.offset() <= set_end && set_end - in.offset() >= tuple) {
      const std::uint64_t address = in.Unsigned(address_size);
      const std::uint64_t size = in.Unsigned(address_size);
      if (!in.ok() || (address == 0 && size == 0)) break;
      // Subtracting avoids address + size, which could wrap. The end is exclusive.
      if (pc >= address && pc - address < size) return unit;
    }
    in.Reset(set_end);
  }
  return std::nullopt;
}

}  // namespace svc::debuginfo
