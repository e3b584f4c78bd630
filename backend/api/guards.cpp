/*
 * Refuses a request by throwing HttpError: for a missing or wrong access token, for a caller with
 * too many failed tokens, or for an unknown model.
 */
#include "backend/api/guards.h"

#include <openssl/crypto.h>

#include "backend/base/http_error.h"
#include "backend/metrics/metrics.h"
#include "backend/service/pricing.h"

namespace pellora::backend {

bool constant_time_equals(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must be settled first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void require_access_token(const Settings& settings, const std::optional<std::string>& token,
                          RateLimiter& failures, const std::string& caller) {
  if (settings.backend_token.empty()) return;
  if (failures.full(caller)) {
    count_rate_limit_refusal(RateLimit::token_failures);
    throw HttpError(429, RATE_LIMITED_DETAIL);
  }
  if (!token || !constant_time_equals(*token, settings.backend_token)) {
    // Only failures are added, so correct tokens do not use up the caller's window.
    failures.add(caller);
    throw HttpError(401, "Invalid Pellora access token.");
  }
}

const std::string& ensure_model(const std::string& model) {
  if (find_model(model) == nullptr) throw HttpError(400, "Unsupported model: " + model);
  return model;
}

}  // namespace pellora::backend
