#include "backend/base/file_limit.h"

#include <sys/resource.h>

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
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    }
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace pellora::backend
