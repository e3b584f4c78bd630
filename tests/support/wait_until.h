#pragma once
// Waiting for a condition that another process or thread makes true, with an upper bound.
#include <chrono>
#include <thread>

namespace pellora::test_support {

// Polls `ready` every 10 ms until it holds (true) or `limit` has passed (false).
template <class Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pellora::test_support
