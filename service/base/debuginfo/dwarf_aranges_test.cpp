/*
 * Tests FindUnitInAranges() on tables built byte by byte. AddSet() writes one set in the 32-bit
 * format, Set() returns it as a string and Sets() joins several into a section; other layouts are
 * written out by hand. One test pairs addresses with the unit expected, the other expects no
 * result from damaged or unusual tables.
 */
#include "service/base/debuginfo/dwarf_aranges.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/base/debuginfo/byte_writer_test_util.h"

namespace svc::debuginfo {
namespace {

using testing::ByteWriter;

// One set: the unit at unit_offset holds [address, address + size).
void AddSet(ByteWriter& out, std::uint32_t unit_offset, std::uint64_t address, std::uint64_t size) {
  // The mark must go to Finish() after the last byte is written, as the length counts all that
  // follows it: 44 here.
  const std::size_t length = out.Length();
  // These fields and the length take 12 bytes; the final U32(0) pads to 16, where the first
  // 16-byte tuple must start.
  out.U16(2).U32(unit_offset).U8(8).U8(0).U32(0);
  out.U64(address).U64(size).U64(0).U64(0);
  out.Finish(length);
}

std::string Sets(std::initializer_list<std::string> parts) {
  std::string all;
  for (const std::string& part : parts) all += part;
  return all;
}

std::string Set(std::uint32_t unit_offset, std::uint64_t address, std::uint64_t size) {
  ByteWriter out;
  AddSet(out, unit_offset, address, size);
  return out.bytes();
}

TEST(ArangesTest, FindsTheUnitHoldingAnAddress) {
  const std::string two_sets = Sets({Set(0x10, 0x1000, 0x100), Set(0x80, 0x2000, 0x10)});
  ByteWriter dwarf64;  // the 64-bit format: a 12-byte length and 8-byte unit offsets
  // The length and fields take 24 bytes, so 8 of padding bring the tuples to offset 32. The sum
  // counts everything after the length, including two 16-byte tuples.
  dwarf64.U32(0xffffffff).U64(2 + 8 + 1 + 1 + 8 + 32).U16(2).U64(0x90).U8(8).U8(0).U64(0);
  dwarf64.U64(0x3000).U64(8).U64(0).U64(0);
  ByteWriter other_version;
  // 12 = 2 + 4 + 1 + 1 + 4, so the next set starts right behind this one.
  other_version.U32(12).U16(3).U32(0x10).U8(8).U8(0).U32(0);
  ByteWriter zero_length;
  // The header fields are then read from the following set's bytes, found to lie beyond this set's
  // end, and the cursor returns to offset 4.
  zero_length.U32(0);

  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t pc;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"first set", two_sets, 0x1000, 0x10},
      {"last byte of the first set", two_sets, 0x10ff, 0x10},
      {"second set", two_sets, 0x200f, 0x80},
      {"between the sets", two_sets, 0x1100, std::nullopt},
      {"below every set", two_sets, 0x0, std::nullopt},
      {"64-bit format", dwarf64.bytes(), 0x3004, 0x90},
      {"a set of another version is skipped", Sets({other_version.bytes(), Set(1, 0x10, 1)}), 0x10,
       1},
      {"a zero-length set is skipped", Sets({zero_length.bytes(), Set(2, 0x10, 1)}), 0x10, 2},
      {"empty section", "", 0x10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = MemoryRange(c.bytes);
    EXPECT_EQ(FindUnitInAranges(*source, c.pc), c.want);
  }
}

TEST(ArangesTest, HostileTablesFindNothing) {
  const std::string good = Set(0x10, 0x1000, 0x100);
  ByteWriter past_end;  // claims more than the section holds
  // The tuple does cover 0x1000, so only the length check keeps it from being found.
  past_end.U32(0x1000).U16(2).U32(0x10).U8(8).U8(0).U32(0).U64(0x1000).U64(0x100);
  ByteWriter reserved;  // a length in the reserved range
  // Dropping the first four bytes replaces the good set's length and keeps the rest valid.
  reserved.U32(0xfffffff5).Raw(good.substr(4));
  ByteWriter odd_address;  // an address size of 3
  odd_address.U32(28).U16(2).U32(0x10).U8(3).U8(0).U32(0).Raw(std::string(16, '\xff'));
  ByteWriter huge;  // a range wrapping around the address space holds nothing below its start
  // Start plus size wraps to 0x100, which is above the 0x50 looked up.
  huge.Raw(Set(0x10, 0xffffffffffffff00, 0x200));

  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t pc;
  } cases[] = {
      {"length past the end", past_end.bytes(), 0x1000},
      {"reserved length", reserved.bytes(), 0x1000},
      {"odd address size", odd_address.bytes(), 0x1000},
      {"wrapping range", huge.bytes(), 0x50},
      {"a truncated set", good.substr(0, good.size() - 20), 0x1000},
      {"only a length", good.substr(0, 3), 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = MemoryRange(c.bytes);
    EXPECT_EQ(FindUnitInAranges(*source, c.pc), std::nullopt);
  }
  // Every prefix of a good set: no crash, and nothing found unless the tuple is whole.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // The length still claims 44 bytes, so every prefix of four bytes or more fails the length
    // check; shorter ones cannot even give a length.
    auto source = MemoryRange(std::string_view(good).substr(0, n));
    EXPECT_EQ(FindUnitInAranges(*source, 0x1000), std::nullopt) << n;
  }
}

}  // namespace
}  // namespace svc::debuginfo
