#pragma once
// The checks every route applies before its work besides the rate limit (RequestLimiter): the
// access token and the model.
#include <optional>
#include <string>

#include "backend/base/settings.h"
#include "backend/limits/rate_limiter.h"

namespace pellora::backend {

// Throws HttpError 401 "Invalid Pellora access token." when a token is configured and `token`
// is absent or differs (constant-time comparison, same result as exact equality). Each failure
// counts in `failures` under `caller`; while the caller's window there is full, every attempt
// (right or wrong) is refused with 429, so the token cannot be guessed at line speed.
void require_access_token(const Settings& settings, const std::optional<std::string>& token,
                          RateLimiter& failures, const std::string& caller);

// Throws HttpError 400 "Unsupported model: {model}" for a model outside MODEL_CATALOG.
const std::string& ensure_model(const std::string& model);

// Constant-time equality of two byte strings (the time depends on the lengths only).
bool constant_time_equals(const std::string& a, const std::string& b);

}  // namespace pellora::backend
