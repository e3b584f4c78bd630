/*
 * Settles which address the backend listens on and whether it may serve there without an access
 * token. listen_host hands out a trimmed, checked address string, which is_loopback_host parses
 * again and open_listener_refusal weighs against the settings. A bad value ends in a
 * SettingsError, while a refusal comes back as text for the caller to act on.
 */
#include "backend/app/listen_address.h"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#include "backend/base/text.h"

namespace pellora::backend {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string listen_host(const std::optional<std::string>& from_command_line) {
  const std::optional<std::string> from_env = env_value(HOST_VARIABLE);
  const char* source = from_command_line ? "--host" : HOST_VARIABLE;
  const std::optional<std::string>& given = from_command_line ? from_command_line : from_env;
  if (!given) return DEFAULT_LISTEN_HOST;
  const std::string host = trim_unicode(*given);
  boost::system::error_code error;
  boost::asio::ip::make_address(host, error);
  // A source that is set but blank still counts as given, so it is refused here and does not fall
  // back to the default.
  if (error || host.empty()) {
    throw SettingsError(std::string(source) + " must be an IPv4 or IPv6 address, got '" +
                        sanitize_utf8(*given) + "'");
  }
  return host;
}

bool is_loopback_host(const std::string& host) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  // A name such as "localhost" does not parse as an address and so counts as not loopback.
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  }
  return address.is_loopback();
}

bool allow_no_token_from_environment() {
  const std::optional<std::string> value = env_value(ALLOW_NO_TOKEN_VARIABLE);
  const std::string text = value ? trim_unicode(*value) : std::string();
  if (text.empty() || text == "0") return false;
  if (text == "1") return true;
  // Non-empty text can only have come from a set variable, so *value is valid here.
  throw SettingsError(std::string(ALLOW_NO_TOKEN_VARIABLE) + " must be 1 or 0, got '" +
                      sanitize_utf8(*value) + "'");
}

std::optional<std::string> open_listener_refusal(const std::string& host, const Settings& settings,
                                                 bool allow_no_token) {
  if (is_loopback_host(host) || !settings.backend_token.empty() || allow_no_token) {
    return std::nullopt;
  }
  return "listening on " + host + " (PELLORA_HOST or --host) opens the backend to the network, " +
         "but PELLORA_BACKEND_TOKEN is empty: anyone who can reach it could spend the OpenAI " +
         "key. Set PELLORA_BACKEND_TOKEN, or PELLORA_ALLOW_NO_TOKEN=1 to serve without one.";
}

std::string host_and_port(const std::string& host, int port) {
  // An IPv4 address has no colon, so one marks IPv6: ::1 with port 8000 becomes [::1]:8000.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace pellora::backend
