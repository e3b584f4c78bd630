/*
 * Adjusts glibc's allocator for the whole process so that freed memory returns to the system.
 */
#include "backend/base/memory_return.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace pellora::backend {

void return_large_blocks_to_system() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

void trim_free_memory() {
  static std::atomic<long long> last_ms{0};
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  long long last = last_ms.load(std::memory_order_relaxed);
  if (now - last < 1000) return;
  // When two threads read the same `last`, only one exchange succeeds; the other finds the value
  // changed and leaves.
  if (!last_ms.compare_exchange_strong(last, now)) return;  // another thread trims
  malloc_trim(0);
}

}  // namespace pellora::backend
