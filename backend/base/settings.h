#pragma once
// The backend's configuration, fixed once at start-up from the process environment (after the
// .env file has been loaded). Read-only afterwards; safe to share between threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/redis_url.h"
#include "backend/base/settings_error.h"
#include "backend/base/trusted_proxies.h"

namespace pellora::backend {

inline constexpr const char* FALLBACK_MODEL = "gpt-5.4-mini";
inline constexpr const char* DEFAULT_OPENAI_BASE_URL = "https://api.openai.com/v1";

struct Settings {
  std::string openai_api_key;                    // OPENAI_API_KEY, trimmed; empty = no key
  std::string default_model = FALLBACK_MODEL;    // OPENAI_MODEL, trimmed; blank -> fallback
  std::string backend_token;                     // PELLORA_BACKEND_TOKEN, trimmed; empty = open
  int min_ai_questions = 5;                      // PELLORA_MIN_QUESTIONS, at least 1
  int max_ai_questions = 10;                     // PELLORA_MAX_QUESTIONS, at least the minimum
  int max_requests_per_minute = 60;              // PELLORA_RATE_LIMIT_PER_MINUTE, at least 1
  std::int64_t max_attachment_bytes = 15728640;  // PELLORA_MAX_ATTACHMENT_MB (>= 1) * 1 MiB
  std::int64_t max_total_attachment_bytes = 26214400;     // PELLORA_MAX_TOTAL_ATTACHMENT_MB
  double credits_per_usd = 1000.0;                        // PELLORA_CREDITS_PER_USD, unbounded
  double cost_markup = 2.5;                               // PELLORA_COST_MARKUP, unbounded
  std::string openai_base_url = DEFAULT_OPENAI_BASE_URL;  // OPENAI_BASE_URL, no trailing "/"
  // PELLORA_UPSTREAM_CA_FILE: PEM certificates the upstream's TLS certificate is checked against
  // instead of the system's (a private gateway); empty = the system's. Must be readable.
  std::string upstream_ca_file;
  TrustedProxies trusted_proxies;     // PELLORA_TRUSTED_PROXIES; empty = none
  std::optional<RedisUrl> redis_url;  // PELLORA_REDIS_URL; unset = windows in this process
  int drain_seconds = 20;             // PELLORA_DRAIN_SECONDS, at least 0
  // PELLORA_HEADER_TIMEOUT_SECONDS (>= 1): a request's head must be whole this long after its
  // first byte; a body gets this long before its rate is checked.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::int64_t body_min_bytes_per_second = 1024;  // PELLORA_BODY_MIN_BYTES_PER_SECOND, >= 1
  // PELLORA_KEEPALIVE_TIMEOUT_SECONDS (>= 1): an idle keep-alive connection closes after this.
  std::chrono::milliseconds keepalive_timeout = std::chrono::seconds(5);
  // PELLORA_MAX_CONNECTIONS: open client connections; 0 (the default) = what the open-file
  // limit leaves after a reserve for upstream connections and files.
  std::int64_t max_connections = 0;
  int max_token_failures_per_minute = 30;  // PELLORA_TOKEN_FAILURES_PER_MINUTE, at least 1
  // PELLORA_METRICS_FROM: who besides loopback may read GET /metrics; empty = loopback only.
  std::vector<AddressRange> metrics_from;

  // Reads every setting from the current environment; throws SettingsError.
  static Settings from_environment();
};

// The largest body a valid request can have, with a margin: the total attachment limit in
// Base64, every bounded text field at four bytes a character, and 1 MiB for the JSON around
// them. Bodies declared or grown past it are refused with 413.
std::uint64_t max_request_body_bytes(const Settings& settings);

// Loads at most one .env file into the environment without overriding variables already set.
// Search order: $PELLORA_ENV_FILE, (Windows) %APPDATA%\Pellora, the executable's folder, the
// resource folder, the working directory, then the working directory's parents (nearest first).
void load_pellora_environment();

}  // namespace pellora::backend
