/*
 * Decides whether a request may go on, and refuses by throwing an HttpError with the status to
 * send. The token and model checks keep no state, while the rate limiter keeps the times of
 * accepted requests per client under a lock.
 */
#include "backend/guards.h"

#include <openssl/crypto.h>

#include "backend/http_error.h"
#include "backend/pricing.h"

namespace pellora::backend {

bool constant_time_equals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void require_access_token(const Settings& settings, const std::optional<std::string>& token) {
  if (settings.backend_token.empty()) return;
  if (!token || !constant_time_equals(*token, settings.backend_token)) {
    throw HttpError(401, "Invalid Pellora access token.");
  }
}

const std::string& ensure_model(const std::string& model) {
  if (find_model(model) == nullptr) throw HttpError(400, "Unsupported model: " + model);
  return model;
}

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
  // A refused request is not recorded, so retrying does not lengthen the wait. With a limit of 3,
  // a 60-second window and requests at 0, 10 and 20, one at 30 is refused and one at 61 passes.
  if (bucket.size() >= static_cast<std::size_t>(max_requests_)) {
    throw HttpError(429, RATE_LIMITED_DETAIL);
  }
  bucket.push_back(now);
}

}  // namespace pellora::backend
