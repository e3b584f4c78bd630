/*
 * Takes a Redis URL apart and rejects text of another form with an error that masks the
 * credentials. Parsing trims the text, strips the scheme, cuts off the credentials at the last
 * "@", then the database at the first "/", and splits what remains into host and port. That order
 * matters, since a password may itself hold "/" or ":".
 */
#include "backend/base/redis_url.h"

#include "backend/base/settings_error.h"
#include "backend/base/text.h"

namespace pellora::backend {
namespace {

constexpr std::string_view SCHEME = "redis://";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes, as URLs carry reserved characters of a password.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent sign: "%41" has size 3, so 0 + 2 passes and 4 * 16 +
    // 1 gives 65, "A"; "%4" is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<int> small_number(std::string_view s, int max) {
  // Five digits at most keep `v` at 99999 or below, so it can't overflow before the check against
  // `max`.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// The value as it may be shown: whatever stands between "//" and "@" is masked.
std::string masked(std::string_view text) {
  std::string s(text.substr(0, 300));
  const auto at = s.rfind('@');
  if (at != std::string::npos) {
    const auto slashes = s.find("//");
    const std::size_t from = slashes == std::string::npos || slashes > at ? 0 : slashes + 2;
    s.replace(from, at - from, "***");
  }
  return sanitize_utf8(s);
}

}  // namespace

std::string RedisUrl::where() const {
  // The host is stored without brackets, so an IPv6 address gets them back: "[::1]:6379/0".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" +
         std::to_string(database);
}

std::optional<RedisUrl> RedisUrl::parse(std::string_view raw) {
  const std::string text = trim_unicode(raw);
  if (text.empty()) return std::nullopt;
  // Always throws; the return type only lets callers write `return fail()`.
  const auto fail = [&]() -> std::optional<RedisUrl> {
    throw SettingsError(
        "PELLORA_REDIS_URL must look like redis://[:password@]host[:port][/db], got '" +
        masked(text) + "'");
  };
  std::string_view rest = text;
  if (rest.substr(0, SCHEME.size()) != SCHEME) return fail();
  rest.remove_prefix(SCHEME.size());
  RedisUrl url;
  // The last "@" ends the credentials, so "p@ss@host" still gives the password "p@ss".
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    // Split before decoding, so an escaped colon (%3A) in the user name isn't taken for the
    // separator.
    const auto user = percent_decoded(userinfo.substr(0, colon));
    const auto pass = percent_decoded(colon == std::string_view::npos ? std::string_view{}
                                                                      : userinfo.substr(colon + 1));
    if (!user || !pass) return fail();
    if (colon == std::string_view::npos) {
      url.password = *user;  // "redis://secret@host": a password alone
    } else {
      url.username = *user;
      url.password = *pass;
    }
  }
  const auto slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    // A bare trailing "/" keeps database 0.
    if (!db.empty()) {
      const auto n = small_number(db, 65535);
      if (!n) return fail();
      url.database = *n;
    }
  }
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail();
    // For "[::1]:6380" the bracket closes at 4, so three characters from 1 give "::1".
    url.host = std::string(hostport.substr(1, close - 1));
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail();
      port_text = after.substr(1);
      if (port_text.empty()) return fail();
    }
  } else {
    // An IPv6 address without brackets fails: "::1" splits at its first colon and leaves an empty
    // host.
    const auto colon = hostport.find(':');
    url.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = hostport.substr(colon + 1);
      if (port_text.empty()) return fail();
    }
  }
  if (url.host.empty()) return fail();
  for (const char c : url.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '_';
    if (!ok) return fail();
  }
  if (!port_text.empty()) {
    const auto p = small_number(port_text, 65535);
    // Port 0 is refused, whereas database 0 is valid.
    if (!p || *p == 0) return fail();
    url.port = *p;
  }
  return url;
}

}  // namespace pellora::backend
