// The open-file limit of the process. A shell usually leaves a soft limit of 1,024 open files
// (the hard limit is far above), which would make the default connection cap (half the limit,
// less 32) that of a toy: start-up raises the soft limit to the hard one. A service unit that
// sets LimitNOFILE gets what it set.
#pragma once

#include <cstdint>

namespace app {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit the process was given
  std::uint64_t now = 0;     // the soft limit in force (the hard limit, when it could be raised)
};

// Raises the soft limit of open files to the hard limit; leaves it alone when it cannot (an
// unlimited or unreadable limit). Call before anything sizes itself by the limit.
OpenFileLimit RaiseOpenFileLimit();

}  // namespace app
