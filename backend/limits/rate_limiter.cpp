/*
 * Keeps a queue of event times per client, oldest first, and compares its length with the limit.
 * rate_limit() checks and records under one lock, while full() and add() split those steps for
 * callers that count other events. All three go through window(), which drops old times first.
 */
#include "backend/limits/rate_limiter.h"

#include <chrono>

#include "backend/base/http_error.h"
#include "backend/metrics/metrics.h"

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

// Needs _rate_lock held. With now at 100 the cutoff is 40: an entry at 39.9 goes, one at exactly
// 40 still counts.
std::deque<double>& RateLimiter::window(const std::string& client_id, double now) {
  const double cutoff = now - RATE_WINDOW_SECONDS;
  if (now - _swept_at >= RATE_WINDOW_SECONDS) {
    _swept_at = now;
    for (auto it = _rate_buckets.begin(); it != _rate_buckets.end();) {
      if (it->second.empty() || it->second.back() < cutoff) {
        it = _rate_buckets.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Looked up after the sweep, which may have erased this client's bucket.
  auto& bucket = _rate_buckets[client_id];
  while (!bucket.empty() && bucket.front() < cutoff) bucket.pop_front();
  return bucket;
}

void RateLimiter::rate_limit(const std::string& client_id) {
  const double now = clock_();
  std::lock_guard<std::mutex> guard(_rate_lock);
  auto& bucket = window(client_id, now);
  // A refused request is not recorded, so retrying does not prolong the refusal.
  if (bucket.size() >= static_cast<std::size_t>(max_requests_)) {
    count_rate_limit_refusal(RateLimit::requests);
    throw HttpError(429, RATE_LIMITED_DETAIL);
  }
  bucket.push_back(now);
}

bool RateLimiter::full(const std::string& client_id) {
  const double now = clock_();
  std::lock_guard<std::mutex> guard(_rate_lock);
  const auto found = _rate_buckets.find(client_id);
  // Asking about an unknown client must not create a bucket.
  if (found == _rate_buckets.end()) return false;
  auto& bucket = window(client_id, now);
  const bool is_full = bucket.size() >= static_cast<std::size_t>(max_requests_);
  // Erased by key, since the sweep in window() may have invalidated `found`.
  if (bucket.empty()) _rate_buckets.erase(client_id);
  return is_full;
}

void RateLimiter::add(const std::string& client_id) {
  const double now = clock_();
  std::lock_guard<std::mutex> guard(_rate_lock);
  window(client_id, now).push_back(now);
}

std::size_t RateLimiter::windows() {
  std::lock_guard<std::mutex> guard(_rate_lock);
  return _rate_buckets.size();
}

}  // namespace pellora::backend
