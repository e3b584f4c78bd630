// The standalone program's command line and listen address: what it accepts, what it refuses,
// and the refusal of an address open to the network without a token.
#include "backend/app/listen_address.h"

#include <gtest/gtest.h>

#include <vector>

#include "backend/app/command_line.h"
#include "tests/backend/backend_test_env.h"

namespace pellora::backend {
namespace {

using testing::ScopedEnv;

// Tables of arguments and environment values go through the parser and the address checks, and
// each row states the result or the exact refusal. The command-line rows go through parse, which
// supplies the program name, so a row lists only what follows it. The address tests set or unset a
// variable for each row before reading it, except the open-listener test, which passes host,
// settings and permission in directly.
CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "pellora-backend");
  // Unlike the argv of main, this array has no null pointer after its last entry, so the parser
  // has to stop at the count; the rows that end in --port or --host with no value rely on that.
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, OptionsAndTheirMistakes) {
  using Action = CommandLine::Action;
  struct Case {
    std::vector<const char*> args;
    Action action;
    std::optional<std::string> host;
    int port;
    // Compared in every row, so a row that succeeds must also leave the message empty.
    const char* error;
  } cases[] = {
      {{}, Action::serve, std::nullopt, 8000, ""},
      {{"--port", "8001"}, Action::serve, std::nullopt, 8001, ""},
      {{"--port=65535"}, Action::serve, std::nullopt, 65535, ""},
      {{"--host", "::", "--port", "9"}, Action::serve, "::", 9, ""},
      {{"--host=0.0.0.0"}, Action::serve, "0.0.0.0", 8000, ""},
      {{"--help"}, Action::help, std::nullopt, 8000, ""},
      {{"--port", "8001", "-h"}, Action::help, std::nullopt, 8001, ""},
      {{"--version"}, Action::version, std::nullopt, 8000, ""},
      {{"--port"}, Action::usage_error, std::nullopt, 8000, "--port needs a value"},
      {{"--host"}, Action::usage_error, std::nullopt, 8000, "--host needs a value"},
      {{"--port", "0"},
       Action::usage_error,
       std::nullopt,
       8000,
       "--port must be a whole number from 1 to 65535, got '0'"},
      {{"--port", "65536"},
       Action::usage_error,
       std::nullopt,
       8000,
       "--port must be a whole number from 1 to 65535, got '65536'"},
      {{"--port", "80x"},
       Action::usage_error,
       std::nullopt,
       8000,
       "--port must be a whole number from 1 to 65535, got '80x'"},
      {{"8001"}, Action::usage_error, std::nullopt, 8000, "unknown argument: 8001"},
      {{"--hots", "::1"}, Action::usage_error, std::nullopt, 8000, "unknown argument: --hots"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    const CommandLine line = parse(c.args);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.error, c.error);
    // After a usage error the host and port are not compared, so the 8000 in those rows is only a
    // filler. Help rows are compared: "--port 8001 -h" must give help and still hold 8001.
    if (c.action != Action::usage_error) {
      EXPECT_EQ(line.host, c.host);
      EXPECT_EQ(line.port, c.port);
    }
  }
}

TEST(CommandLineTest, HelpListsEveryOptionAndSetting) {
  const std::string help = help_text();
  for (const char* name : {"--host",
                           "--port",
                           "--help",
                           "--version",
                           "OPENAI_API_KEY",
                           "OPENAI_MODEL",
                           "OPENAI_BASE_URL",
                           "PELLORA_BACKEND_TOKEN",
                           "PELLORA_MIN_QUESTIONS",
                           "PELLORA_MAX_QUESTIONS",
                           "PELLORA_RATE_LIMIT_PER_MINUTE",
                           "PELLORA_MAX_ATTACHMENT_MB",
                           "PELLORA_MAX_TOTAL_ATTACHMENT_MB",
                           "PELLORA_CREDITS_PER_USD",
                           "PELLORA_COST_MARKUP",
                           "PELLORA_ENV_FILE",
                           "PELLORA_TRUSTED_PROXIES",
                           "PELLORA_REDIS_URL",
                           "PELLORA_DRAIN_SECONDS",
                           "PELLORA_UPSTREAM_CA_FILE",
                           "PELLORA_HEADER_TIMEOUT_SECONDS",
                           "PELLORA_BODY_MIN_BYTES_PER_SECOND",
                           "PELLORA_KEEPALIVE_TIMEOUT_SECONDS",
                           "PELLORA_MAX_CONNECTIONS",
                           "PELLORA_TOKEN_FAILURES_PER_MINUTE",
                           "PELLORA_HOST",
                           "PELLORA_ALLOW_NO_TOKEN",
                           "PELLORA_LOG_FORMAT"}) {
    // A name counts only at the start of a line, after two spaces. A variable must also be
    // followed by a space, as in "\n  PELLORA_HOST ", so a longer name with the same beginning
    // cannot pass for it; an option may be followed by anything.
    EXPECT_NE(help.find("\n  " + std::string(name) + (name[0] == '-' ? "" : " ")),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(version_text(), "pellora-backend 1.3.5-prototype\n");
}

TEST(ListenAddressTest, HostFromCommandLineEnvironmentOrDefault) {
  struct Case {
    std::optional<std::string> flag;
    std::optional<std::string> env;
    const char* host;  // empty: refused
    const char* error;
  } cases[] = {
      {std::nullopt, std::nullopt, "127.0.0.1", ""},
      {std::nullopt, "0.0.0.0", "0.0.0.0", ""},
      {std::nullopt, " ::1 ", "::1", ""},
      {"::", "10.0.0.1", "::", ""},  // the command line wins
      {"192.0.2.7", std::nullopt, "192.0.2.7", ""},
      {"fe80::1%lo", std::nullopt, "fe80::1%lo", ""},
      {std::nullopt, "localhost", "",
       "PELLORA_HOST must be an IPv4 or IPv6 address, got 'localhost'"},
      {std::nullopt, "", "", "PELLORA_HOST must be an IPv4 or IPv6 address, got ''"},
      {"256.1.1.1", std::nullopt, "", "--host must be an IPv4 or IPv6 address, got '256.1.1.1'"},
      {"127.0.0.1:80", "::1", "", "--host must be an IPv4 or IPv6 address, got '127.0.0.1:80'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag.value_or("-") + " / " + c.env.value_or("-"));
    ScopedEnv env;
    if (c.env) {
      env.set(HOST_VARIABLE, *c.env);
    } else {
      // A value already set where the tests run would otherwise replace the default that the first
      // row expects.
      env.unset(HOST_VARIABLE);
    }
    if (*c.host) {
      EXPECT_EQ(listen_host(c.flag), c.host);
    } else {
      try {
        listen_host(c.flag);
        ADD_FAILURE() << "accepted";
      } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(ListenAddressTest, OnlyLoopbackServesWithoutAToken) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.9.8.7", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},  {"::", false},
      {"192.0.2.2", false},       {"fd00::2", false},  {"::ffff:10.0.0.1", false},
      {"128.0.0.1", false},
  };
  Settings open;
  Settings guarded;
  guarded.backend_token = "team-token-8c1f";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
    const auto refusal = open_listener_refusal(c.host, open, false);
    EXPECT_EQ(refusal.has_value(), !c.loopback);
    if (refusal) {
      EXPECT_NE(refusal->find("PELLORA_BACKEND_TOKEN"), std::string::npos) << *refusal;
      EXPECT_NE(refusal->find("PELLORA_HOST"), std::string::npos) << *refusal;
      EXPECT_NE(refusal->find(c.host), std::string::npos) << *refusal;
    }
    // Either one is enough for any host in the table: a token in the settings, or true as the last
    // argument with no token.
    EXPECT_FALSE(open_listener_refusal(c.host, guarded, false));
    EXPECT_FALSE(open_listener_refusal(c.host, open, true));
  }
}

TEST(ListenAddressTest, AllowNoTokenIsOneOrNothing) {
  struct Case {
    std::optional<std::string> value;
    bool allowed;
    // Kept apart from allowed because an unknown word is an error and not a no: "0" and an empty
    // value give false, while "yes", "true" and "2" throw.
    bool refused;
  } cases[] = {
      {std::nullopt, false, false}, {"", false, false},   {"0", false, false},   {"1", true, false},
      {" 1 ", true, false},         {"yes", false, true}, {"true", false, true}, {"2", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env;
    if (c.value) {
      env.set(ALLOW_NO_TOKEN_VARIABLE, *c.value);
    } else {
      env.unset(ALLOW_NO_TOKEN_VARIABLE);
    }
    if (c.refused) {
      EXPECT_THROW(allow_no_token_from_environment(), SettingsError);
    } else {
      EXPECT_EQ(allow_no_token_from_environment(), c.allowed);
    }
  }
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ(host_and_port("::1", 8000), "[::1]:8000");
  EXPECT_EQ(host_and_port("10.1.2.3", 80), "10.1.2.3:80");
}

}  // namespace
}  // namespace pellora::backend
