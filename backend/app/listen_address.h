#pragma once
// Where the standalone backend listens, and whether it may: an address open to the network
// without an access token would let anyone who reaches it spend the OpenAI key.
#include <optional>
#include <string>

#include "backend/base/settings.h"

namespace pellora::backend {

inline constexpr const char* DEFAULT_LISTEN_HOST = "127.0.0.1";
inline constexpr const char* HOST_VARIABLE = "PELLORA_HOST";
inline constexpr const char* ALLOW_NO_TOKEN_VARIABLE = "PELLORA_ALLOW_NO_TOKEN";

// The listen address: `from_command_line` (--host) when given, else PELLORA_HOST, else
// DEFAULT_LISTEN_HOST; trimmed. Throws SettingsError naming the source when it is not an IPv4 or
// IPv6 address.
std::string listen_host(const std::optional<std::string>& from_command_line);

// 127.0.0.0/8, ::1 and IPv4-mapped loopback; false for anything else ("0.0.0.0", "::" included).
bool is_loopback_host(const std::string& host);

// PELLORA_ALLOW_NO_TOKEN: "1" allows, unset, empty or "0" does not; throws SettingsError for
// anything else.
bool allow_no_token_from_environment();

// Why the backend must not start on `host`, or nothing when it may: a non-loopback address while
// PELLORA_BACKEND_TOKEN is empty, unless `allow_no_token`.
std::optional<std::string> open_listener_refusal(const std::string& host, const Settings& settings,
                                                 bool allow_no_token);

// "host:port", with an IPv6 address in brackets.
std::string host_and_port(const std::string& host, int port);

}  // namespace pellora::backend
