// Within one unit: the function (subprogram) whose code holds an address and, when the address
// lies in code inlined into it, the call site of the outermost inlined call (the place in the
// function's own source where the inlining began). The unit's entries are read as a stream up to
// the end of that function, jumping (when their sibling is known) over the subtrees of types and
// of functions, blocks and inlined calls whose ranges miss the address; when that finds no
// function (the code of a local class or of a lambda lies inside another function's subtree),
// the unit is read again without jumping over functions and types. Malformed entries end a walk
// with what was found so far.
#pragma once

#include <cstdint>
#include <string>

#include "service/base/debuginfo/dwarf_reader.h"

namespace svc::debuginfo {

struct Scope {
  bool found = false;           // a subprogram holds the address
  Die function;                 // that subprogram
  bool inlined = false;         // the address lies in code inlined into it
  std::uint64_t call_file = 0;  // the outermost inlined call's place (file table index, line)
  std::uint64_t call_line = 0;
};

// Nesting deeper than this ends the walk.
inline constexpr std::size_t kMaxNesting = 1024;

[[nodiscard]] Scope FindScope(const DwarfReader& reader, const Unit& unit, std::uint64_t pc);

// The name of a subprogram: its linkage name, or its name, or those of the declaration or
// abstract instance it refers to (within the unit, a few steps at most). Empty when it has none.
[[nodiscard]] std::string FunctionName(const DwarfReader& reader, const Unit& unit,
                                       const Die& function);

}  // namespace svc::debuginfo
