/*
 * Turns the program's arguments into one CommandLine value and builds the three texts a caller can
 * print. Nothing here prints or exits: the parser reports its outcome in `action`, and the caller
 * acts on it. Arguments are read left to right in one pass, and the first help, version or faulty
 * one ends the parse. The texts share one program name.
 */
#include "backend/app/command_line.h"

#include <cstring>
#include <string_view>

#include "backend/base/identity.h"

namespace pellora::backend {
namespace {

constexpr const char* PROGRAM = "pellora-backend";

// Reads plain decimal digits only, so "+80", " 80" and "80x" give nothing. "443" builds up as 4,
// 44, 443.
std::optional<int> read_port(const std::string& text) {
  // Five characters reach 99999 at most, so the sum below can't overflow an int. Leading zeros
  // count towards the length: "08000" is 8000, "008000" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  // Five digits can still be too large: "65536" passes the length test and is refused here, as is
  // "0".
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine line;
  // Returns a copy of `line`, so a host or port read before the fault stays in the result beside
  // the error.
  const auto fail = [&line](std::string why) {
    line.action = CommandLine::Action::usage_error;
    line.error = std::move(why);
    return line;
  };
  // argv[0] is the program's name. Since the first deciding argument wins, "--help --bogus" is
  // help, while "--bogus --help" is a usage error.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      line.action = CommandLine::Action::help;
      return line;
    }
    if (arg == "--version") {
      line.action = CommandLine::Action::version;
      return line;
    }
    std::string name(arg);
    std::optional<std::string> value;
    // Splits at the first "=" only: "--port=9000" becomes "--port" and "9000", and a later "="
    // stays in the value. "--help=x" matched neither exact test above and ends as an unknown
    // argument.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    }
    if (name != "--host" && name != "--port") return fail("unknown argument: " + std::string(arg));
    if (!value) {
      if (i + 1 >= argc) return fail(name + " needs a value");
      // Moving `i` on here keeps the loop from reading the value as an argument of its own.
      value = argv[++i];
    }
    if (name == "--host") {
      line.host = *value;
    } else if (const auto port = read_port(*value)) {
      // A repeated option overwrites the earlier one, so the last --port counts.
      line.port = *port;
    } else {
      return fail("--port must be a whole number from 1 to 65535, got '" + *value + "'");
    }
  }
  return line;
}

std::string help_text() {
  // The defaults listed are literal text, not taken from the constants, so a changed default must
  // be edited here too. The raw string ends at the first closing parenthesis followed directly by
  // a double quote; the text must not contain that pair.
  return std::string("Usage: ") + PROGRAM + R"( [--host ADDR] [--port N]

Serves the Pellora backend: the HTTP service between Pellora's desktop clients and the OpenAI
Responses API.

Options:
  --host ADDR   the address to listen on, IPv4 or IPv6 ("0.0.0.0" or "::" for all);
                default PELLORA_HOST, else 127.0.0.1
  --port N      the port to listen on (default 8000)
  --help, -h    show this text and end
  --version     show the version and end

Settings, read from the environment after loading at most one .env file (PELLORA_ENV_FILE, the
program's folder, the resource folder, the working folder or its parents):
  OPENAI_API_KEY                     the OpenAI API key (empty: none configured)
  OPENAI_MODEL                       the default model (gpt-5.4-mini)
  OPENAI_BASE_URL                    the Responses API (https://api.openai.com/v1)
  PELLORA_BACKEND_TOKEN              the token clients send as X-Pellora-Token (empty: none)
  PELLORA_MIN_QUESTIONS              the fewest clarifying questions (5)
  PELLORA_MAX_QUESTIONS              the most clarifying questions (10)
  PELLORA_RATE_LIMIT_PER_MINUTE      AI requests per client address per minute (60)
  PELLORA_MAX_ATTACHMENT_MB          the largest attached file, in MiB (15)
  PELLORA_MAX_TOTAL_ATTACHMENT_MB    all files of one request, in MiB (25)
  PELLORA_CREDITS_PER_USD            credits per US dollar of API cost (1000)
  PELLORA_COST_MARKUP                the factor on the API cost (2.5)
  PELLORA_ENV_FILE                   an explicit .env file to load first
  PELLORA_TRUSTED_PROXIES            balancers whose X-Forwarded-For names the caller (empty)
  PELLORA_REDIS_URL                  shared rate-limit windows in Redis (unset: in memory)
  PELLORA_DRAIN_SECONDS              on SIGTERM, how long open streams may finish (20)
  PELLORA_UPSTREAM_CA_FILE           PEM certificates to check the upstream against (unset)
  PELLORA_HEADER_TIMEOUT_SECONDS     time for a request's head (10)
  PELLORA_BODY_MIN_BYTES_PER_SECOND  the slowest body accepted (1024)
  PELLORA_KEEPALIVE_TIMEOUT_SECONDS  idle keep-alive connections close after this (5)
  PELLORA_MAX_CONNECTIONS            open client connections (0: from the open-file limit)
  PELLORA_TOKEN_FAILURES_PER_MINUTE  failed token attempts per address per minute (30)
  PELLORA_HOST                       the address to listen on (127.0.0.1)
  PELLORA_ALLOW_NO_TOKEN             1: listen on a non-loopback address without a token
  PELLORA_LOG_FORMAT                 text (the default) or json: one JSON object per line
)";
}

std::string version_text() {
  return std::string(PROGRAM) + " " + APP_VERSION + "\n";
}

std::string usage_line() {
  return std::string("usage: ") + PROGRAM + " [--host ADDR] [--port N] (see --help)\n";
}

}  // namespace pellora::backend
