#pragma once
// The checks every route applies before its work: access token, rate limit, model.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "backend/settings.h"

namespace pellora::backend {

// Throws HttpError 401 "Invalid Pellora access token." when a token is configured and `token`
// is absent or differs (constant-time comparison, same result as exact equality).
void require_access_token(const Settings& settings, const std::optional<std::string>& token);

// Throws HttpError 400 "Unsupported model: {model}" for a model outside MODEL_CATALOG.
const std::string& ensure_model(const std::string& model);

// Sliding 60-second window per client address.
class RateLimiter {
 public:
  explicit RateLimiter(int max_requests_per_minute, std::function<double()> clock = {});
  // Throws HttpError 429 "Too many requests. Try again in about one minute." when full;
  // otherwise records the request.
  void rate_limit(const std::string& client_id);

 private:
  int max_requests_;
  std::function<double()> clock_;
  std::mutex _rate_lock;
  std::unordered_map<std::string, std::deque<double>> _rate_buckets;
};

// Constant-time equality of two byte strings (the time depends on the lengths only).
bool constant_time_equals(const std::string& a, const std::string& b);

}  // namespace pellora::backend
