#pragma once
// The .env reader: KEY=VALUE lines, blank lines, # comments, an optional leading "export",
// values in single quotes (literal) or double quotes (\n, \t, \", \\ escapes; may span lines),
// unquoted values ending at a " #" comment. A later assignment of the same name wins.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellora::backend {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

EnvAssignments parse_env_text(const std::string& text);

// Where load_pellora_environment looks; the defaults come from the running process.
struct EnvSearch {
  std::optional<std::string> explicit_file;  // PELLORA_ENV_FILE as set (trimmed here)
  std::filesystem::path per_user_dir;        // Windows: %APPDATA%\Pellora; empty elsewhere
  std::filesystem::path executable_dir;
  std::filesystem::path resource_dir;
  std::filesystem::path working_dir;
  static EnvSearch for_this_process();
};

// The file that would be loaded, if any.
std::optional<std::filesystem::path> find_env_file(const EnvSearch& search);

// Loads the file found for `search` (no override of set variables); returns the path loaded.
std::optional<std::filesystem::path> load_env_file(const EnvSearch& search);

}  // namespace pellora::backend
