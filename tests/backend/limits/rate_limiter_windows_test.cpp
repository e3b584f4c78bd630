// The in-memory windows: emptied ones are removed, so memory follows the callers of the last
// minute; the window alone (full/add) counts events other than requests.
#include <gtest/gtest.h>

#include <string>

#include "backend/limits/rate_limiter.h"
#include "tests/backend/backend_test_env.h"

namespace pellora::backend {
namespace {

using testing::ManualClock;

TEST(RateLimiterWindows, EmptiedWindowsAreRemoved) {
  ManualClock clock;
  RateLimiter limiter(5, clock.fn());
  for (int i = 0; i < 20000; ++i) limiter.rate_limit("10.0." + std::to_string(i));
  EXPECT_EQ(limiter.windows(), 20000u);
  clock.advance(30);
  limiter.rate_limit("recent");
  EXPECT_EQ(limiter.windows(), 20001u);  // none has emptied yet
  clock.advance(30.5);
  limiter.rate_limit("late");
  // Only the callers of the last minute are kept.
  EXPECT_EQ(limiter.windows(), 2u);
  clock.advance(61);
  limiter.rate_limit("other");
  EXPECT_EQ(limiter.windows(), 1u);
}

TEST(RateLimiterWindows, FullAndAddCountEventsOfTheirOwn) {
  ManualClock clock;
  RateLimiter failures(3, clock.fn());
  EXPECT_FALSE(failures.full("a"));
  EXPECT_EQ(failures.windows(), 0u);  // asking keeps nothing
  for (int i = 0; i < 3; ++i) failures.add("a");
  EXPECT_TRUE(failures.full("a"));
  EXPECT_FALSE(failures.full("b"));
  clock.advance(60.5);
  EXPECT_FALSE(failures.full("a"));
}

}  // namespace
}  // namespace pellora::backend
