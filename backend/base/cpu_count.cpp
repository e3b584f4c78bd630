/*
 * Counts the cores in the calling thread's affinity mask, falling back on the hardware count, or
 * on 1 when that is reported as 0.
 */
#include "backend/base/cpu_count.h"

#include <sched.h>

#include <thread>

namespace pellora::backend {

int usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return count;
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? static_cast<int>(all) : 1;
}

}  // namespace pellora::backend
