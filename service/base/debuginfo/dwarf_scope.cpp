#include "service/base/debuginfo/dwarf_scope.h"

#include <vector>

#include "service/base/debuginfo/cursor.h"
#include "service/base/debuginfo/dwarf_constants.h"

namespace svc::debuginfo {
namespace {

// What an open entry (one whose children are being read) is, for the entries within it.
enum class Open : std::uint8_t {
  kOther,            // holds no code of its own, or holds the address
  kFunctionHolding,  // the subprogram holding the address
  kFunctionElsewhere,
  kSkipped,  // a block or inlined call that misses the address: its children are not looked at
};

// The offset the sibling attribute of die points to, when it lies after die within the unit.
std::optional<std::uint64_t> Sibling(const Unit& unit, const Die& die) {
  if (die.sibling.kind != ValueKind::kUnitReference) return std::nullopt;
  const std::uint64_t target = unit.header.offset + die.sibling.number;
  if (target < unit.header.offset || target <= die.offset || target > unit.header.end) {
    return std::nullopt;
  }
  return target;
}

// True when the nearest enclosing function or inlined call is the function holding pc: an
// inlined call inside it is the outermost one.
bool DirectlyInFunction(const std::vector<Open>& open) {
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    if (*it == Open::kFunctionHolding) return true;
    if (*it == Open::kFunctionElsewhere) return false;
  }
  return false;
}

bool IsType(std::uint64_t tag) {
  return tag == kTagStructureType || tag == kTagClassType || tag == kTagUnionType ||
         tag == kTagEnumerationType;
}

// One walk over the unit's entries. With jump_elsewhere, the subtrees of functions that miss pc
// and of types are jumped over (the quick first walk); they may hold code of their own (a method
// of a local class, a lambda's call operator), which only the full walk finds.
Scope Walk(const DwarfReader& reader, const Unit& unit, std::uint64_t pc, bool jump_elsewhere) {
  Scope scope;
  if (reader.sections().info == nullptr || !unit.die.has_children) return scope;
  Cursor info(*reader.sections().info);
  info.Seek(unit.header.first_die);
  Die die;
  if (!ReadDie(info, unit.header, unit.abbreviations, die)) return scope;  // the unit's own
  std::vector<Open> open;
  int skipped = 0;                 // entries of kind kSkipped in open
  std::size_t function_level = 0;  // open.size() outside the function holding pc
  while (info.ok() && info.offset() < unit.header.end) {
    const std::uint64_t offset = info.offset();
    const std::uint64_t code = info.Uleb();
    if (!info.ok()) break;
    if (code == 0) {
      if (open.empty()) break;
      if (open.back() == Open::kSkipped) --skipped;
      open.pop_back();
      if (scope.found && open.size() <= function_level) break;  // the function ended
      continue;
    }
    const Abbreviation* abbreviation = unit.abbreviations.Find(code);
    if (abbreviation == nullptr) break;
    const std::uint64_t tag = abbreviation->tag;
    Open kind = Open::kOther;
    if (jump_elsewhere && skipped == 0 && abbreviation->has_children && IsType(tag)) {
      die = Die();
      die.offset = offset;
      if (!ReadAttributes(info, unit.header, unit.abbreviations, *abbreviation, die)) break;
      if (const std::optional<std::uint64_t> next = Sibling(unit, die)) {
        info.Seek(*next);
        continue;
      }
      kind = Open::kSkipped;
    } else if (skipped > 0 ||
               (tag != kTagSubprogram && tag != kTagInlinedSubroutine && tag != kTagLexicalBlock)) {
      // Holds no code, or lies in a subtree that misses pc: only its children count.
      if (!SkipAttributes(info, unit.header, unit.abbreviations, *abbreviation)) break;
    } else {
      die = Die();
      die.offset = offset;
      if (!ReadAttributes(info, unit.header, unit.abbreviations, *abbreviation, die)) break;
      const std::optional<bool> holds = reader.Holds(unit, die, pc);
      if (tag == kTagSubprogram) {
        if (holds == true && !scope.found) {
          kind = Open::kFunctionHolding;
          scope.found = true;
          scope.function = die;
          function_level = open.size();
          if (!die.has_children) break;
        } else if (jump_elsewhere && die.has_children) {
          if (const std::optional<std::uint64_t> next = Sibling(unit, die)) {
            info.Seek(*next);
            continue;
          }
          kind = Open::kSkipped;
        } else {
          kind = Open::kFunctionElsewhere;
        }
      } else if (holds == true) {
        if (tag == kTagInlinedSubroutine && DirectlyInFunction(open)) {
          scope.inlined = true;
          scope.call_file = die.call_file.number;
          scope.call_line = die.call_line.number;
          break;
        }
      } else if (holds == false && die.has_children) {
        if (const std::optional<std::uint64_t> next = Sibling(unit, die)) {
          info.Seek(*next);
          continue;
        }
        kind = Open::kSkipped;
      }
    }
    if (abbreviation->has_children) {
      if (open.size() >= kMaxNesting) break;
      open.push_back(kind);
      if (kind == Open::kSkipped) ++skipped;
    }
  }
  return scope;
}

}  // namespace

Scope FindScope(const DwarfReader& reader, const Unit& unit, std::uint64_t pc) {
  const Scope scope = Walk(reader, unit, pc, /*jump_elsewhere=*/true);
  return scope.found ? scope : Walk(reader, unit, pc, /*jump_elsewhere=*/false);
}

std::string FunctionName(const DwarfReader& reader, const Unit& unit, const Die& function) {
  Die die = function;
  for (int step = 0; step < 4; ++step) {
    if (die.linkage_name.present()) {
      std::string name = reader.String(unit, die.linkage_name);
      if (!name.empty()) return name;
    }
    if (die.name.present()) return reader.String(unit, die.name);
    const Value& next = die.declaration.present() ? die.declaration : die.abstract_origin;
    if (next.kind != ValueKind::kUnitReference || reader.sections().info == nullptr ||
        next.number >= unit.header.end - unit.header.offset) {
      break;
    }
    Cursor info(*reader.sections().info, Cursor::kSmallWindow);
    info.Seek(unit.header.offset + next.number);
    if (!ReadDie(info, unit.header, unit.abbreviations, die) || die.tag == 0) break;
  }
  return std::string();
}

}  // namespace svc::debuginfo
