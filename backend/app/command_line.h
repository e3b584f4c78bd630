#pragma once
// The pellora-backend program's command line: --host, --port, --help and --version. Everything
// else is configured through the environment (the .env file), which --help lists.
#include <optional>
#include <string>

namespace pellora::backend {

inline constexpr int DEFAULT_LISTEN_PORT = 8000;

struct CommandLine {
  enum class Action { serve, help, version, usage_error };
  Action action = Action::serve;
  std::optional<std::string> host;  // --host ADDR; nothing: PELLORA_HOST or the default
  int port = DEFAULT_LISTEN_PORT;
  std::string error;  // for usage_error: what was wrong
};

// "--host ADDR" and "--host=ADDR", the same for --port (1 to 65535); "-h" is --help. The first
// unknown or incomplete argument is a usage error.
CommandLine parse_command_line(int argc, const char* const* argv);

// The text of --help: usage, options and every setting with its default.
std::string help_text();
// The text of --version: "pellora-backend 1.3.5-prototype".
std::string version_text();
// One line for a usage error, pointing to --help.
std::string usage_line();

}  // namespace pellora::backend
