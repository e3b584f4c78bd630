#pragma once
// What a person can act on when a Responses call fails: the upstream's own message with every
// key or token taken out, named by its cause and status, and the wait the service asks for.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::backend {

// Longest wait before the one retry that the service may ask for; a longer one fails at once.
inline constexpr std::chrono::milliseconds MAX_RETRY_WAIT{20000};

// `text` with `key` and anything shaped like an API key or a bearer token replaced.
std::string scrub_secrets(std::string text, const std::string& key);

// The reason of a failed status, for example "Quota used up (429): You exceeded your quota."
// `code` and `type` are the error body's members (empty when missing); `message` is scrubbed.
std::string status_reason(long status, std::string_view code, std::string_view type,
                          const std::string& message);

// The wait that "retry-after-ms" or "retry-after" (seconds or an HTTP date) asks for; nothing
// when neither header is there or readable. `now` is the time an HTTP date is measured from.
std::optional<std::chrono::milliseconds> retry_wait(
    std::string_view retry_after_ms, std::string_view retry_after,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A log message of an upstream failure with the service's request id, so the failure can be
// looked up on its side: "Chat stream failed (upstream x-request-id req_123)"; the message as
// is when the service sent none.
std::string upstream_failure_message(std::string message, const std::string& upstream_request_id);

// "x-should-retry": true or false when it says so, else nothing.
std::optional<bool> should_retry(std::string_view header);

}  // namespace pellora::backend
