#include "internal/app/open_files.h"

#include <sys/resource.h>

namespace app {

OpenFileLimit RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  OpenFileLimit result{limit.rlim_cur, limit.rlim_cur};
  // An unlimited hard limit cannot be a soft one for open files: the kernel caps it (nr_open).
  if (limit.rlim_cur >= limit.rlim_max || limit.rlim_max == RLIM_INFINITY) return result;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  result.now = ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_max : soft;
  return result;
}

}  // namespace app
