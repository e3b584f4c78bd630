#pragma once
// PELLORA_REDIS_URL read into its parts: redis://[[user]:password@]host[:port][/db].
#include <optional>
#include <string>
#include <string_view>

namespace pellora::backend {

struct RedisUrl {
  std::string host;
  int port = 6379;
  int database = 0;
  std::string username;  // empty: the default user
  std::string password;  // empty: no AUTH

  // "host:port/db", for log lines: never the user or password.
  std::string where() const;

  // nullopt for blank text. Throws SettingsError for text of another form; its message shows
  // the value with any password masked.
  static std::optional<RedisUrl> parse(std::string_view text);
};

}  // namespace pellora::backend
