#include "backend/base/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace pellora::backend {
namespace {

// The count follows the affinity the process runs with (as under a container's cpuset).
TEST(UsableCores, FollowTheCpuAffinity) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(usable_cores(), CPU_COUNT(&original));

  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cores(), 1);
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
}

}  // namespace
}  // namespace pellora::backend
