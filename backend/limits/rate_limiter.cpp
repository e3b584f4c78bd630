#include "backend/limits/rate_limiter.h"

#include <chrono>

#include "backend/base/http_error.h"

namespace pellora::backend {

RateLimiter::RateLimiter(int max_requests_per_minute, std::function<double()> clock)
    : max_requests_(max_requests_per_minute), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

void RateLimiter::rate_limit(const std::string& client_id) {
  const double now = clock_();
  const double cutoff = now - RATE_WINDOW_SECONDS;
  std::lock_guard<std::mutex> guard(_rate_lock);
  auto& bucket = _rate_buckets[client_id];
  while (!bucket.empty() && bucket.front() < cutoff) bucket.pop_front();
  if (bucket.size() >= static_cast<std::size_t>(max_requests_)) {
    throw HttpError(429, RATE_LIMITED_DETAIL);
  }
  bucket.push_back(now);
}

}  // namespace pellora::backend
