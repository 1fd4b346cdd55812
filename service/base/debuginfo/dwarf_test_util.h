// The DWARF sections of a small unit, built by hand, for the tests of this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/base/debuginfo/byte_writer_test_util.h"
#include "service/base/debuginfo/dwarf_constants.h"
#include "service/base/debuginfo/dwarf_reader.h"
#include "service/base/debuginfo/source.h"

namespace svc::debuginfo::testing {

// The DWARF 5 sections of one small unit, "/src/unit.cpp" at [0x1000, 0x1200):
//   outer()       [0x1000, 0x1100), with code inlined from vector.h at [0x1040, 0x1060),
//                 called at unit.cpp:42
//   _Z5otherv     [0x1100, 0x1180), through a range list
// and its line rows: 0x1000 unit.cpp:10, 0x1040 vector.h:100, 0x1060 unit.cpp:13,
// 0x1100 unit.cpp:20, end at 0x1180.
struct SyntheticDwarf {
  std::string info, abbrev, aranges, line, rnglists;

  SyntheticDwarf() {
    ByteWriter a;
    a.Uleb(1).Uleb(kTagCompileUnit).U8(1);
    a.Uleb(kAtName).Uleb(kFormString).Uleb(kAtCompDir).Uleb(kFormString);
    a.Uleb(kAtStmtList).Uleb(kFormSecOffset).Uleb(kAtLowPc).Uleb(kFormAddr);
    a.Uleb(kAtHighPc).Uleb(kFormData8).Uleb(0).Uleb(0);
    a.Uleb(2).Uleb(kTagSubprogram).U8(1);
    a.Uleb(kAtName).Uleb(kFormString).Uleb(kAtLowPc).Uleb(kFormAddr);
    a.Uleb(kAtHighPc).Uleb(kFormData8).Uleb(kAtSibling).Uleb(kFormRef4).Uleb(0).Uleb(0);
    a.Uleb(3).Uleb(kTagInlinedSubroutine).U8(0);
    a.Uleb(kAtCallFile).Uleb(kFormData1).Uleb(kAtCallLine).Uleb(kFormUdata);
    a.Uleb(kAtLowPc).Uleb(kFormAddr).Uleb(kAtHighPc).Uleb(kFormData8).Uleb(0).Uleb(0);
    a.Uleb(4).Uleb(kTagSubprogram).U8(0);
    a.Uleb(kAtLinkageName).Uleb(kFormString).Uleb(kAtRanges).Uleb(kFormSecOffset);
    a.Uleb(0).Uleb(0);
    a.Uleb(0);
    abbrev = a.bytes();

    ByteWriter r;  // a range list at offset 0 (no header needed for sec_offset lists)
    r.U8(kRleOffsetPair).Uleb(0x100).Uleb(0x180).U8(kRleEndOfList);
    rnglists = r.bytes();

    ByteWriter i;
    const std::size_t unit_length = i.Length();
    i.U16(5).U8(kUnitCompile).U8(8).U32(0);
    i.Uleb(1).Str("unit.cpp").Str("/src").U32(0).U64(0x1000).U64(0x200);
    i.Uleb(2).Str("outer").U64(0x1000).U64(0x100);
    const std::size_t sibling = i.size();
    i.U32(0);
    i.Uleb(3).U8(1).Uleb(42).U64(0x1040).U64(0x20);
    i.Uleb(0);
    i.Patch(sibling, i.size());
    i.Uleb(4).Str("_Z5otherv").U32(0);
    i.Uleb(0);
    i.Finish(unit_length);
    info = i.bytes();

    ByteWriter s;
    const std::size_t set_length = s.Length();
    s.U16(2).U32(0).U8(8).U8(0).U32(0);  // padded to 16 bytes
    s.U64(0x1000).U64(0x200).U64(0).U64(0);
    s.Finish(set_length);
    aranges = s.bytes();

    ByteWriter l;
    const std::size_t program_length = l.Length();
    l.U16(5).U8(8).U8(0);
    const std::size_t header_length = l.Length();
    l.U8(1).U8(1).U8(1).U8(static_cast<std::uint8_t>(-5)).U8(14).U8(13);
    for (int n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) l.U8(n);
    l.U8(1).Uleb(kLnctPath).Uleb(kFormString);
    l.Uleb(2).Str("/src").Str("/usr/include");
    l.U8(2).Uleb(kLnctPath).Uleb(kFormString).Uleb(kLnctDirectoryIndex).Uleb(kFormUdata);
    l.Uleb(3).Str("unit.cpp").Uleb(0).Str("unit.cpp").Uleb(0).Str("vector.h").Uleb(1);
    l.Finish(header_length);
    l.U8(0).Uleb(9).U8(kLneSetAddress).U64(0x1000);
    l.U8(kLnsAdvanceLine).Sleb(9).U8(kLnsCopy);  // 0x1000 line 10
    l.U8(kLnsAdvancePc).Uleb(0x40).U8(kLnsSetFile).Uleb(2);
    l.U8(kLnsAdvanceLine).Sleb(90).U8(kLnsCopy);  // 0x1040 vector.h:100
    l.U8(kLnsAdvancePc).Uleb(0x20).U8(kLnsSetFile).Uleb(1);
    l.U8(kLnsAdvanceLine).Sleb(-87).U8(kLnsCopy);                             // 0x1060 line 13
    l.U8(kLnsAdvancePc).Uleb(0xa0).U8(kLnsAdvanceLine).Sleb(7).U8(kLnsCopy);  // 0x1100 line 20
    l.U8(kLnsAdvancePc).Uleb(0x80).U8(0).Uleb(1).U8(kLneEndSequence);         // end at 0x1180
    l.Finish(program_length);
    line = l.bytes();
  }
};

// Memory sources over the sections of a SyntheticDwarf (or altered copies of them).
struct MemorySections {
  explicit MemorySections(const SyntheticDwarf& dwarf)
      : info(MemoryRange(dwarf.info)),
        abbrev(MemoryRange(dwarf.abbrev)),
        aranges(MemoryRange(dwarf.aranges)),
        line(MemoryRange(dwarf.line)),
        rnglists(MemoryRange(dwarf.rnglists)) {}

  DwarfSections View() const {
    DwarfSections sections;
    sections.info = info.get();
    sections.abbrev = abbrev.get();
    sections.aranges = aranges.get();
    sections.line = line.get();
    sections.rnglists = rnglists.get();
    return sections;
  }

  std::unique_ptr<Source> info, abbrev, aranges, line, rnglists;
};

}  // namespace svc::debuginfo::testing
