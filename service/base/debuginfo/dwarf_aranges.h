// The address-range table (.debug_aranges), read as a stream: which compilation unit holds an
// address. Sets with an unknown version, address size or segment selector are skipped; a set
// whose length runs past the section ends the search.
#pragma once

#include <cstdint>
#include <optional>

#include "service/base/debuginfo/source.h"

namespace svc::debuginfo {

// The offset in .debug_info of the unit whose ranges hold pc; nullopt when none does.
[[nodiscard]] std::optional<std::uint64_t> FindUnitInAranges(Source& aranges, std::uint64_t pc);

}  // namespace svc::debuginfo
