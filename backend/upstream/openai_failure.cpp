/*
 * Turns what the service says about a failed request into text fit to show and into a decision on
 * retrying. scrub_secrets and status_reason build the readable side, the first removing keys and
 * the second naming a cause from the status and error code. retry_wait and should_retry parse
 * response headers and return an empty optional when a header gives no usable answer, leaving the
 * choice to the caller. The functions keep no state between calls.
 */
#include "backend/upstream/openai_failure.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>

namespace pellora::backend {
namespace {

// Counts '*' as part of a word so that a masked key is matched as a whole. The cast matters
// because isalnum is undefined for negative char values.
bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*' ||
         c == '.';
}

// Replaces each word that starts with `prefix` and runs on for at least `least` token characters.
void scrub_words(std::string& text, std::string_view prefix, std::size_t least) {
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    // A prefix in the middle of a longer word is no key: in "task-force" the "sk-" follows an 'a'
    // and is passed over.
    if (at > 0 && token_char(text[at - 1]) && prefix.front() != ' ') {
      at += prefix.size();
      continue;
    }
    std::size_t end = at + prefix.size();
    while (end < text.size() && token_char(text[end])) ++end;
    // Too short to be a key: with a least of 4, "sk-ab" stays and "sk-abcd" is replaced.
    if (end - at - prefix.size() < least) {
      at = end;
      continue;
    }
    const std::string_view keep = prefix.front() == ' ' ? prefix : std::string_view();
    text.replace(at, end - at, std::string(keep) + "[redacted]");
    // 10 is the length of "[redacted]"; the search goes on behind the inserted text.
    at += keep.size() + 10;
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string cause_of(long status, std::string_view code, std::string_view type) {
  // Codes are tested before the status because they say more: a 429 with insufficient_quota reads
  // "Quota used up", not "Service busy".
  if (code == "context_length_exceeded") return "Context too long";
  if (code == "insufficient_quota" || type == "insufficient_quota") return "Quota used up";
  if (status == 401 || code == "invalid_api_key") return "Key refused";
  if (status == 403) return "Access denied";
  if (status == 404) return "Not found";
  if (status == 429) return "Service busy";
  if (status >= 500) return "Service failed";
  return "Request refused";
}

}  // namespace

std::string scrub_secrets(std::string text, const std::string& key) {
  // An empty key would be found at every position and the loop would not end. The exact key goes
  // first, as it need not have the form the patterns below look for.
  if (!key.empty()) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), "[redacted]");
    }
  }
  // The service echoes refused keys masked ("sk-proj-****abcd"); even a masked one stays out.
  scrub_words(text, "sk-", 4);
  scrub_words(text, "Bearer ", 4);
  scrub_words(text, "bearer ", 4);
  return text;
}

std::string status_reason(long status, std::string_view code, std::string_view type,
                          const std::string& message) {
  std::string reason = cause_of(status, code, type) + " (" + std::to_string(status) + ")";
  const std::string_view detail = trim(message);
  // A blank message leaves just the cause, as in "Service busy (429)".
  if (!detail.empty()) reason += ": " + std::string(detail);
  return reason;
}

std::optional<std::chrono::milliseconds> retry_wait(std::string_view retry_after_ms,
                                                    std::string_view retry_after,
                                                    std::chrono::system_clock::time_point now) {
  auto number = [](std::string_view text) -> std::optional<double> {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number, so "2s" is refused here.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // from_chars also accepts "inf" and "nan". The upper limit keeps the conversions below in
    // range: 1e9 seconds are 1e12 milliseconds.
    if (!std::isfinite(value) || value < 0 || value > 1e9) return std::nullopt;
    return value;
  };
  // The millisecond header wins when both are usable. Fractions round up so the wait is not cut
  // short: "1.5" gives 2 ms.
  if (const auto ms = number(retry_after_ms)) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(*ms)));
  }
  if (const auto seconds = number(retry_after)) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)));
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  const std::string text(trim(retry_after));
  if (text.empty()) return std::nullopt;
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, which GMT needs; mktime would apply the local time zone.
  const std::time_t at = timegm(&tm);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(at) - now;
  // A date already past means retry now, which differs from the empty result for a header that
  // can't be read.
  if (wait <= std::chrono::system_clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(wait);
}

std::optional<bool> should_retry(std::string_view header) {
  const std::string value = lower(trim(header));
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

std::string upstream_failure_message(std::string message, const std::string& upstream_request_id) {
  if (upstream_request_id.empty()) return message;
  return message + " (upstream x-request-id " + upstream_request_id + ")";
}

}  // namespace pellora::backend
