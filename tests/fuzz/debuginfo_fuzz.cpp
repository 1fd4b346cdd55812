// libFuzzer target for the DWARF readers of symbolisation: a small valid unit (the one of the
// debuginfo tests) changed by the input, four bytes per change: a section (first byte, which
// also says whether to cut the section there instead), an offset (two bytes), a new value. Every
// input must leave these invariants intact:
//   - looking up a few addresses ends, without a crash or a read out of bounds;
//   - an answer without a file has line 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/base/debuginfo/dwarf_test_util.h"
#include "service/base/debuginfo/locate.h"

namespace {

using svc::debuginfo::testing::SyntheticDwarf;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SyntheticDwarf good;
  SyntheticDwarf dwarf = good;
  std::string* parts[] = {&dwarf.info, &dwarf.abbrev, &dwarf.aranges, &dwarf.line, &dwarf.rnglists};
  for (; size >= 4; data += 4, size -= 4) {
    std::string& part = *parts[data[0] % 5];
    const std::size_t at = data[1] | static_cast<std::size_t>(data[2]) << 8;
    if (data[0] >= 0xf0) {
      part.resize(at % (part.size() + 1));
    } else if (!part.empty()) {
      part[at % part.size()] = static_cast<char>(data[3]);
    }
  }
  const svc::debuginfo::testing::MemorySections sections(dwarf);
  for (std::uint64_t pc : {0x1010, 0x1050, 0x1120, 0x1190}) {
    const svc::debuginfo::SourceLocation at = svc::debuginfo::LocateInDwarf(sections.View(), pc);
    if (at.file.empty() && at.line != 0) {
      std::fprintf(stderr, "line %llu without a file\n", static_cast<unsigned long long>(at.line));
      std::abort();
    }
  }
  return 0;
}
