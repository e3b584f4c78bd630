#pragma once
// The id that ties one request's answer and log lines together: the caller's own X-Request-Id
// when it is safe to echo and log, else one made here. Thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace pellora::backend {

inline constexpr const char* REQUEST_ID_HEADER = "X-Request-Id";
inline constexpr std::size_t MAX_REQUEST_ID_CHARS = 128;

// 1 to 128 characters, each an ASCII letter, a digit or one of "-_.:+/=@": nothing that could
// break a header or a log line.
bool is_well_formed_request_id(std::string_view id);

// 32 random lower-case hex digits.
std::string make_request_id();

// The caller's id when it is well formed, else a new one.
std::string request_id_for(const std::optional<std::string>& from_caller);

}  // namespace pellora::backend
