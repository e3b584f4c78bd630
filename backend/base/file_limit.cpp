/*
 * Raises the process's soft limit on open files and turns a limit into a cap on client
 * connections. An unreadable limit comes back as 0, for which the cap is its minimum of 16.
 */
#include "backend/base/file_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace pellora::backend {

unsigned long raise_open_file_limit(unsigned long wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlim_t target = wanted;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < target) target = limit.rlim_max;
    if (target > limit.rlim_cur) {
      const rlim_t before = limit.rlim_cur;
      limit.rlim_cur = target;
      // After a failed call the old value is restored, so that the result is the limit in force.
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    }
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

unsigned long default_connection_cap(unsigned long open_files, bool upstream_per_stream) {
  constexpr unsigned long FEWEST = 16;
  constexpr unsigned long RESERVED = 64;
  if (upstream_per_stream) {
    // The comparison also keeps the subtraction from wrapping. 1024 descriptors give (1024 - 64) /
    // 2 = 480.
    return open_files > 2 * RESERVED + 2 * FEWEST ? (open_files - RESERVED) / 2 : FEWEST;
  }
  // 1024 descriptors keep back 256 and leave 768; above 4096 the reserve grows as a sixteenth.
  const unsigned long reserve = std::max(4 * RESERVED, open_files / 16);
  return open_files > reserve + FEWEST ? open_files - reserve : FEWEST;
}

}  // namespace pellora::backend
