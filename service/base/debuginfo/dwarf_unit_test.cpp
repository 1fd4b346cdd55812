/*
 * Checks the readers of unit headers, attribute values and abbreviation tables against small byte
 * strings. Most inputs are built with ByteWriter, wrapped by MemoryRange() and read through a
 * Cursor, as a real section would be. The header and value tests loop over tables of named cases,
 * with SCOPED_TRACE putting the case's name into a failure message. Broken input is tried next to
 * good input, because the readers promise to return false on it.
 */
#include "service/base/debuginfo/dwarf_unit.h"

#include <gtest/gtest.h>

#include <string>

#include "service/base/debuginfo/dwarf_test_util.h"

namespace svc::debuginfo {
namespace {

using testing::ByteWriter;

TEST(UnitHeaderTest, ReadsEveryVersionAndRefusesBrokenOnes) {
  // first_die is the sum of the header's fields: 4 + 2 + 1 + 1 + 4 = 12 for version 5, 4 + 2 + 4 +
  // 1 = 11 for version 4, 12 + 8 = 20 with the skeleton's id, and 12 + 2 + 1 + 1 + 8 = 24 in
  // 64-bit form. The rows for a bad version or address size are otherwise complete, so only that
  // field can cause the refusal.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::uint16_t version;
    std::uint64_t first_die;
  } cases[] = {
      {"DWARF 5", ByteWriter().U32(9).U16(5).U8(kUnitCompile).U8(8).U32(0).U8(0).bytes(), true, 5,
       12},
      {"DWARF 4", ByteWriter().U32(8).U16(4).U32(0).U8(8).U8(0).bytes(), true, 4, 11},
      {"DWARF 5 skeleton (its id skipped)",
       ByteWriter().U32(16).U16(5).U8(kUnitSkeleton).U8(8).U32(0).U64(7).bytes(), true, 5, 20},
      {"64-bit DWARF 5",
       ByteWriter().U32(0xffffffff).U64(12).U16(5).U8(kUnitCompile).U8(8).U64(0).bytes(), true, 5,
       24},
      {"zero length", ByteWriter().U32(0).bytes(), false, 0, 0},
      {"length past the end", ByteWriter().U32(100).U16(5).U8(1).U8(8).U32(0).bytes(), false, 0, 0},
      {"reserved length", ByteWriter().U32(0xfffffff0).bytes(), false, 0, 0},
      {"version 1", ByteWriter().U32(8).U16(1).U32(0).U8(8).U8(0).bytes(), false, 0, 0},
      {"version 6", ByteWriter().U32(9).U16(6).U8(1).U8(8).U32(0).U8(0).bytes(), false, 0, 0},
      {"address size 3", ByteWriter().U32(8).U16(4).U32(0).U8(3).U8(0).bytes(), false, 0, 0},
      {"header longer than the unit", ByteWriter().U32(4).U16(5).U8(1).U8(8).U32(0).bytes(), false,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = MemoryRange(c.bytes);
    Cursor in(*source);
    UnitHeader header;
    EXPECT_EQ(ReadUnitHeader(in, header), c.ok);
    // After a refusal the header's contents mean nothing, so the zeros in those rows are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(header.version, c.version);
    EXPECT_EQ(header.first_die, c.first_die);
    // Each good row holds exactly one unit, so its end is the end of the bytes.
    EXPECT_EQ(header.end, c.bytes.size());
  }
}

// Each form is read as its kind and takes exactly its bytes (a trailing 0xee marks the end).
TEST(ReadValueTest, FormsTakeTheirBytes) {
  struct Case {
    const char* name;
    std::uint64_t form;
    std::string bytes;
    ValueKind kind;
    std::uint64_t number;
  } cases[] = {
      {"addr", kFormAddr, ByteWriter().U64(0x1234).bytes(), ValueKind::kAddress, 0x1234},
      {"addrx", kFormAddrx, ByteWriter().Uleb(300).bytes(), ValueKind::kAddressIndex, 300},
      {"addrx3", kFormAddrx3, ByteWriter().Unsigned(0x10203, 3).bytes(), ValueKind::kAddressIndex,
       0x10203},
      {"data2", kFormData2, ByteWriter().U16(7).bytes(), ValueKind::kConstant, 7},
      {"sdata", kFormSdata, ByteWriter().Sleb(-2).bytes(), ValueKind::kConstant,
       static_cast<std::uint64_t>(-2)},
      {"flag_present", kFormFlagPresent, "", ValueKind::kConstant, 1},
      {"string", kFormString, ByteWriter().Str("abc").bytes(), ValueKind::kInlineString, 0},
      {"strp", kFormStrp, ByteWriter().U32(40).bytes(), ValueKind::kStringOffset, 40},
      {"line_strp", kFormLineStrp, ByteWriter().U32(9).bytes(), ValueKind::kLineStringOffset, 9},
      {"strx1", kFormStrx1, ByteWriter().U8(5).bytes(), ValueKind::kStringIndex, 5},
      {"ref4", kFormRef4, ByteWriter().U32(0x30).bytes(), ValueKind::kUnitReference, 0x30},
      {"ref_addr", kFormRefAddr, ByteWriter().U32(0x30).bytes(), ValueKind::kOther, 0},
      {"sec_offset", kFormSecOffset, ByteWriter().U32(8).bytes(), ValueKind::kSectionOffset, 8},
      {"rnglistx", kFormRnglistx, ByteWriter().Uleb(2).bytes(), ValueKind::kRangeListIndex, 2},
      {"block1", kFormBlock1, ByteWriter().U8(3).U8(1).U8(2).U8(3).bytes(), ValueKind::kOther, 0},
      {"exprloc", kFormExprloc, ByteWriter().Uleb(2).U16(0).bytes(), ValueKind::kOther, 0},
      {"data16", kFormData16, std::string(16, 'x'), ValueKind::kOther, 0},
      {"indirect data1", kFormIndirect, ByteWriter().Uleb(kFormData1).U8(9).bytes(),
       ValueKind::kConstant, 9},
  };
  // dwarf64 stays false, so strp, line_strp and sec_offset take 4 bytes. Version 5 makes ref_addr
  // 4 bytes as well; under version 2 it would take the 8 of an address.
  UnitHeader unit;
  unit.version = 5;
  unit.address_size = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes + "\xee";
    auto source = MemoryRange(bytes);
    Cursor in(*source);
    Value value;
    // Fatal for the test, as the checks below make no sense without a value.
    ASSERT_TRUE(ReadValue(in, unit, c.form, 0, value));
    EXPECT_EQ(value.kind, c.kind);
    EXPECT_EQ(value.number, c.number);
    // Reading the marker next shows that the value took neither too few bytes nor too many.
    EXPECT_EQ(in.U8(), 0xee);
  }
}

TEST(ReadValueTest, BrokenValuesFail) {
  // Each row breaks one thing. The unknown form has a byte to read, so it is the form that is
  // refused; the block claims 1000 bytes and has one; the std::string made from "abc" does not
  // include the literal's NUL; the address has 2 of its 8 bytes.
  struct Case {
    const char* name;
    std::uint64_t form;
    std::string bytes;
  } cases[] = {
      {"unknown form", 0x7f, "\x01"},
      {"block longer than the section", kFormBlock4, ByteWriter().U32(1000).U8(0).bytes()},
      {"string without its NUL", kFormString, "abc"},
      {"indirect to indirect", kFormIndirect, ByteWriter().Uleb(kFormIndirect).U8(0).bytes()},
      {"indirect to implicit_const", kFormIndirect, ByteWriter().Uleb(kFormImplicitConst).bytes()},
      {"truncated address", kFormAddr, "\x01\x02"},
  };
  UnitHeader unit;
  unit.version = 5;
  unit.address_size = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = MemoryRange(c.bytes);
    Cursor in(*source);
    Value value;
    EXPECT_FALSE(ReadValue(in, unit, c.form, 0, value));
  }
}

TEST(AbbreviationsTest, ReadsATableAndRefusesBrokenOnes) {
  // One table object serves all the reads below, so each Read() must also clear what the last one
  // left.
  Abbreviations table;
  UnitHeader unit;
  unit.version = 5;
  unit.address_size = 8;
  const testing::SyntheticDwarf dwarf;
  auto good = MemoryRange(dwarf.abbrev);
  Cursor in(*good);
  ASSERT_TRUE(table.Read(in, 0, unit));
  // Stops the test before the pointer is dereferenced.
  ASSERT_NE(table.Find(2), nullptr);
  EXPECT_EQ(table.Find(2)->tag, kTagSubprogram);
  EXPECT_EQ(table.Find(2)->count, 4u);
  EXPECT_EQ(table.Find(2)->fixed_size, -1) << "its name is an inline string";
  EXPECT_EQ(table.Find(3)->fixed_size, -1) << "its call line is a LEB128 number";
  ASSERT_NE(table.Find(4), nullptr);
  EXPECT_EQ(table.Find(4)->fixed_size, -1);
  EXPECT_EQ(table.Find(5), nullptr);
  // Code 0 marks the end of a table and never names an entry.
  EXPECT_EQ(table.Find(0), nullptr);

  // Sparse codes are found too.
  ByteWriter sparse;
  // 900 is written before 7, so the lookups below succeed only if Read() sorts the entries. It has
  // no attributes, hence its fixed size of 0.
  sparse.Uleb(900).Uleb(kTagSubprogram).U8(0).Uleb(0).Uleb(0);
  sparse.Uleb(7).Uleb(kTagLexicalBlock).U8(1);
  sparse.Uleb(kAtLowPc).Uleb(kFormAddr).Uleb(kAtHighPc).Uleb(kFormData4);
  sparse.Uleb(kAtSibling).Uleb(kFormRef4).Uleb(0x3f).Uleb(kFormFlagPresent).Uleb(0).Uleb(0);
  sparse.Uleb(0);
  auto sparse_source = MemoryRange(sparse.bytes());
  Cursor sparse_in(*sparse_source);
  ASSERT_TRUE(table.Read(sparse_in, 0, unit));
  ASSERT_NE(table.Find(900), nullptr);
  EXPECT_EQ(table.Find(900)->tag, kTagSubprogram);
  ASSERT_NE(table.Find(7), nullptr);
  EXPECT_TRUE(table.Find(7)->has_children);
  // An address of 8, data4 and ref4 of 4 each, and a flag_present that takes no bytes.
  EXPECT_EQ(table.Find(7)->fixed_size, 8 + 4 + 4 + 0);
  EXPECT_EQ(table.Find(900)->fixed_size, 0);
  // 8 lies between the two codes: the binary search stops at 900, and the comparison of codes must
  // turn that into nullptr.
  EXPECT_EQ(table.Find(8), nullptr);

  // Every prefix that cuts the table short is refused.
  for (std::size_t n = 0; n + 1 < dwarf.abbrev.size(); ++n) {
    // With n = 0 the section is empty, which must count as a table without its end mark, not as an
    // empty table.
    auto source = MemoryRange(std::string_view(dwarf.abbrev).substr(0, n));
    Cursor cut(*source);
    EXPECT_FALSE(table.Read(cut, 0, unit)) << n;
  }
  // An offset past the section is refused.
  Cursor far(*good);
  // The seek itself reports nothing here; the refusal comes from Read().
  EXPECT_FALSE(table.Read(far, dwarf.abbrev.size() + 1, unit));
}

}  // namespace
}  // namespace svc::debuginfo
