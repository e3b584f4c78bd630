// The real pellora-backend program: --help, --version, where it listens, and its refusal to
// listen on the network without an access token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <csignal>

#include "tests/backend/backend_test_env.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/ports.h"
#include "tests/support/wait_until.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::wait_until;
using Env = std::map<std::string, std::optional<std::string>>;

// Used both to configure the program and by health() to get in. The log test searches the output
// for it, so it has to be a text that would not turn up there by chance.
constexpr const char* TOKEN = "ops-token-2b9e41";

// An address of this machine that is not loopback, or empty when it has none.
std::string outside_address(int family) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  // Ends at the first address that qualifies, so the order in which the system lists its
  // interfaces decides which one is used.
  for (ifaddrs* at = list; at && found.empty(); at = at->ifa_next) {
    // An interface may have no address at all, and then the pointer is null, so this has to be
    // tested before the family is read.
    if (!at->ifa_addr || at->ifa_addr->sa_family != family) continue;
    if ((at->ifa_flags & IFF_UP) == 0 || (at->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // INET6_ADDRSTRLEN is the larger of the two text sizes, so the buffer is big enough for either
    // family.
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop wants the bare address, which sits in a different field of the socket structure
    // for each family.
    const void* raw =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ifa_addr)->sin6_addr);
    if (family == AF_INET6 &&
        IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(at->ifa_addr)->sin6_addr)) {
      continue;  // needs a zone to be reached
    }
    if (inet_ntop(family, raw, text, sizeof text)) found = text;
  }
  // `found` holds its own copy of the text, so the list can be released before returning.
  freeifaddrs(list);
  return found;
}

// Each test gets its own directory and run counter. Tests start the program with run() when it is
// expected to end by itself, and with serve_on() when it has to stay up and answer.
class BackendProgram : public ::testing::Test {
 protected:
  // base_env() points the program at this empty file, so that settings from a real one on the
  // machine cannot change a result.
  void SetUp() override { dir.write("empty.env", ""); }

  // The program's environment: nothing of the surrounding one that would change its start.
  Env base_env() const {
    return {{"PELLORA_ENV_FILE", (dir.path() / "empty.env").string()},
            {"OPENAI_API_KEY", std::nullopt},
            {"PELLORA_BACKEND_TOKEN", std::nullopt},
            {"PELLORA_HOST", std::nullopt},
            {"PELLORA_ALLOW_NO_TOKEN", std::nullopt},
            {"PELLORA_LOG_FORMAT", std::nullopt},
            {"PELLORA_REDIS_URL", std::nullopt}};
  }

  std::unique_ptr<ChildProcess> run(std::vector<std::string> args, const Env& extra) {
    Env env = base_env();
    // Assigning replaces what base_env() put there. Inserting would keep the existing entry, and a
    // test could not set the host or token.
    for (const auto& [name, value] : extra) env[name] = value;
    args.insert(args.begin(), PELLORA_BACKEND_PROGRAM);
    // Each run gets a numbered log file, so a test that starts the program several times reads
    // only the output of the run it asks about.
    return std::make_unique<ChildProcess>(args, env,
                                          dir.path() / ("run-" + std::to_string(++runs) + ".log"));
  }

  // The status of GET /health at host:port, 0 when nothing answers.
  static int health(const std::string& host, int port, bool with_token) {
    httplib::Client client(host, port);
    // Both timeouts are short because serve_on() calls this repeatedly, and one silent connection
    // must not use up its whole waiting time.
    client.set_connection_timeout(2s);
    client.set_read_timeout(5s);
    httplib::Headers headers;
    if (with_token) headers.emplace("X-Pellora-Token", TOKEN);
    const auto result = client.Get("/health", headers);
    // 0 cannot be an HTTP status, so tests can use it to state that nothing listens at an address,
    // as opposed to a refusal such as 401.
    return result ? result->status : 0;
  }

  // Starts the program listening on `host` and waits until it answers there; retries on a port
  // that another program took meanwhile.
  std::pair<std::unique_ptr<ChildProcess>, int> serve_on(const std::string& host,
                                                         std::vector<std::string> args,
                                                         const Env& env, bool with_token) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = test_support::free_port();
      // A fresh copy for each attempt; otherwise a retry would pass --port twice.
      std::vector<std::string> all = args;
      all.push_back("--port");
      all.push_back(std::to_string(port));
      auto process = run(all, env);
      // Only 200 counts as up, so `with_token` has to fit `env`: with a token configured and
      // `false` here, the program would answer 401 until the time ran out.
      const auto up = [&] { return health(host, port, with_token) == 200; };
      // The wait also ends when the program has exited, so a port that is taken leads to the next
      // attempt at once and not after 20 s. That is why up() is asked again: the end of the wait
      // alone does not say which of the two happened.
      if (wait_until([&] { return up() || !process->running(); }, 20s) && up()) {
        return {std::move(process), port};
      }
    }
    ADD_FAILURE() << "pellora-backend did not answer on " << host;
    // ADD_FAILURE does not stop the test, so callers have to assert that the process is not null
    // before they use it.
    return {nullptr, 0};
  }

  testing::TempDir dir;
  int runs = 0;
};

TEST_F(BackendProgram, HelpAndVersionPrintAndEnd) {
  auto version = run({"--version"}, {});
  EXPECT_EQ(version->wait(10s), 0);
  // Compares the whole output, so the version run may print nothing else.
  EXPECT_EQ(version->log(), "pellora-backend 1.3.5-prototype\n");

  auto help = run({"--help"}, {});
  EXPECT_EQ(help->wait(10s), 0);
  for (const char* line :
       {"Usage: pellora-backend [--host ADDR] [--port N]", "  --host ADDR", "  PELLORA_HOST ",
        "  PELLORA_ALLOW_NO_TOKEN ", "  PELLORA_LOG_FORMAT ", "  PELLORA_BACKEND_TOKEN "}) {
    EXPECT_NE(help->log().find(line), std::string::npos) << line << "\n" << help->log();
  }

  auto wrong = run({"--listen", "::"}, {});
  // A wrong command line ends with 2, while a refusal to start, as in the next test, ends with 1.
  EXPECT_EQ(wrong->wait(10s), 2);
  EXPECT_NE(wrong->log().find("unknown argument: --listen"), std::string::npos) << wrong->log();
}

TEST_F(BackendProgram, RefusesTheNetworkWithoutAToken) {
  const std::string outside = outside_address(AF_INET);
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string named;  // the address the refusal names
  } cases[] = {
      {{"--host", "0.0.0.0"}, {}, "0.0.0.0"},
      {{}, {{"PELLORA_HOST", "::"}}, "::"},
      {{"--host", "::"}, {{"PELLORA_ALLOW_NO_TOKEN", "0"}}, "::"},
      {{},
       {{"PELLORA_HOST", outside.empty() ? "192.0.2.1" : outside}},
       outside.empty() ? "192.0.2.1" : outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    auto process = run(c.args, c.env);
    EXPECT_EQ(process->wait(10s), 1);
    const std::string log = process->log();
    // The space behind the address makes sure that it is named in full and is not just the
    // beginning of a longer one.
    EXPECT_NE(log.find("Pellora backend cannot start: listening on " + c.named + " "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("PELLORA_HOST"), std::string::npos) << log;
    EXPECT_NE(log.find("PELLORA_BACKEND_TOKEN is empty"), std::string::npos) << log;
    EXPECT_NE(log.find("PELLORA_ALLOW_NO_TOKEN=1"), std::string::npos) << log;
  }

  // Settings it cannot read stop it the same way.
  auto bad_allow = run({"--host", "0.0.0.0"}, {{"PELLORA_ALLOW_NO_TOKEN", "yes"}});
  EXPECT_EQ(bad_allow->wait(10s), 1);
  EXPECT_NE(bad_allow->log().find("PELLORA_ALLOW_NO_TOKEN must be 1 or 0, got 'yes'"),
            std::string::npos)
      << bad_allow->log();
  // A host name is refused as a setting and not looked up, so the result does not depend on DNS.
  auto bad_host = run({}, {{"PELLORA_HOST", "backend.example"}});
  EXPECT_EQ(bad_host->wait(10s), 1);
  EXPECT_NE(
      bad_host->log().find("PELLORA_HOST must be an IPv4 or IPv6 address, got 'backend.example'"),
      std::string::npos)
      << bad_host->log();
}

TEST_F(BackendProgram, ServesOnAnOutsideAddressWithTheToken) {
  const std::string outside = outside_address(AF_INET);
  if (outside.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  // The token is sent while waiting, since /health answers 200 only with it once one is
  // configured.
  auto [process, port] =
      serve_on(outside, {"--host", outside}, {{"PELLORA_BACKEND_TOKEN", TOKEN}}, true);
  ASSERT_TRUE(process);
  EXPECT_EQ(health(outside, port, false), 401);
  // Only that address listens: loopback is not served.
  EXPECT_EQ(health("127.0.0.1", port, true), 0);
  EXPECT_NE(process->log().find("running on http://" + outside + ":" + std::to_string(port)),
            std::string::npos)
      << process->log();
  // SIGTERM is the orderly way to stop: the program has to end by itself with code 0.
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(20s), 0);
}

TEST_F(BackendProgram, ServesWithoutATokenOnlyWhenToldTo) {
  const std::string outside = outside_address(AF_INET);
  if (outside.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  // The host comes from the environment here and from the option in the test before, so both ways
  // are seen to work for serving.
  auto [process, port] =
      serve_on(outside, {}, {{"PELLORA_HOST", outside}, {"PELLORA_ALLOW_NO_TOKEN", "1"}}, false);
  ASSERT_TRUE(process);
  EXPECT_EQ(health(outside, port, false), 200);
}

TEST_F(BackendProgram, ServesOnIpv6Loopback) {
  // Loopback needs neither a token nor the permission to go without one, and this holds for IPv6
  // as well.
  auto [process, port] = serve_on("::1", {"--host", "::1"}, {}, false);
  ASSERT_TRUE(process);
  EXPECT_EQ(health("127.0.0.1", port, false), 0);
  // An IPv6 address in a URL needs brackets, or its colons could not be told from the one before
  // the port.
  EXPECT_NE(process->log().find("running on http://[::1]:" + std::to_string(port)),
            std::string::npos)
      << process->log();
}

TEST_F(BackendProgram, AllAddressesServeLoopbackAndOutside) {
  const std::string outside = outside_address(AF_INET);
  auto [process, port] =
      serve_on("127.0.0.1", {"--host", "::"}, {{"PELLORA_BACKEND_TOKEN", TOKEN}}, true);
  ASSERT_TRUE(process);
  EXPECT_EQ(health("::1", port, true), 200);
  // Only this check depends on an outside address, so the test goes on without it where there is
  // none.
  if (!outside.empty()) {
    EXPECT_EQ(health(outside, port, true), 200);
  }
}

// With PELLORA_LOG_FORMAT=json every line the program writes is one JSON object, the request's
// lines carry its id, and neither the key nor the token appears even where the upstream echoes
// the key back.
TEST_F(BackendProgram, JsonLogsParseBackWithoutSecrets) {
  test_support::FakeUpstream fake;
  // The upstream's error text contains the key twice, once plain and once behind "Bearer", so a
  // log line that copied it unchanged would be caught below.
  fake.push(test_support::Reply::error(
                401, "Incorrect API key provided: " + fake.api_key() + ". Bearer " + fake.api_key())
                .with_header("x-request-id", "req_up_json"));
  auto [process, port] = serve_on("127.0.0.1", {},
                                  {{"PELLORA_LOG_FORMAT", "json"},
                                   {"PELLORA_BACKEND_TOKEN", TOKEN},
                                   {"OPENAI_API_KEY", fake.api_key()},
                                   {"OPENAI_BASE_URL", fake.base_url()}},
                                  true);
  ASSERT_TRUE(process);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10s);
  // Each of the two requests has its own id, by which its log lines are found again among those of
  // the health checks.
  const auto refused =
      client.Get("/models", {{"X-Pellora-Token", "not-the-token"}, {"X-Request-Id", "ops-401"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  const auto failed =
      client.Post("/chat/stream", {{"X-Pellora-Token", TOKEN}, {"X-Request-Id", "ops-chat-1"}},
                  R"({"messages": [{"role": "user", "content": "Hi"}]})", "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_NE(failed->body.find("\"type\": \"error\""), std::string::npos) << failed->body;
  // The program is ended before its log is read, so that the lines written at shutdown are there
  // and the last one is complete.
  process->signal(SIGTERM);
  ASSERT_EQ(process->wait(20s), 0);

  const std::string log = process->log();
  EXPECT_EQ(log.find(fake.api_key()), std::string::npos) << log;
  EXPECT_EQ(log.find(TOKEN), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-fake"), std::string::npos) << log;
  std::size_t lines = 0;
  std::map<std::string, std::vector<nlohmann::ordered_json>> by_request;
  std::size_t start = 0;
  // Takes the text up to each newline. Afterwards `start` is just behind the last one, so it
  // equals the size of the log only if no partial line is left over.
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    ++lines;
    // With exceptions turned off, a line that is not JSON gives a discarded value, which is not an
    // object, and the next check can then print the line.
    const auto record = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    EXPECT_EQ(record["logger"], "pellora-backend") << line;
    for (const char* key :
         {"time", "level", "message", "request_id", "route", "status", "duration_ms", "caller"}) {
      // All keys have to be present in every line, even where they have no value: the failure line
      // below has "status" set to null.
      EXPECT_TRUE(record.contains(key)) << key << " in " << line;
    }
    // Lines that belong to no request have no string here and are left out of the grouping.
    if (record["request_id"].is_string()) by_request[record["request_id"]].push_back(record);
  }
  EXPECT_EQ(start, log.size()) << "the last line is unfinished";
  EXPECT_GE(lines, 4u) << log;  // start, two access lines, the failure, the end

  // operator[] creates an empty list for an id that was never logged, so the size has to be
  // asserted before the first element is read.
  ASSERT_EQ(by_request["ops-401"].size(), 1u) << log;
  const auto& access = by_request["ops-401"][0];
  EXPECT_EQ(access["status"], 401);
  EXPECT_EQ(access["route"], "/models");
  EXPECT_EQ(access["caller"], "127.0.0.1");
  EXPECT_TRUE(access["duration_ms"].is_number());

  const auto& chat = by_request["ops-chat-1"];
  ASSERT_EQ(chat.size(), 2u) << log;  // the upstream's failure, then the access line
  EXPECT_EQ(chat[0]["level"], "ERROR");
  // The id from the upstream's own response header goes into the message, beside the caller's id
  // by which the line was found.
  EXPECT_EQ(chat[0]["message"], "Chat stream failed (upstream x-request-id req_up_json)");
  EXPECT_EQ(chat[0]["route"], "/chat/stream");
  EXPECT_TRUE(chat[0]["failure"].is_string());
  // The failure is logged without a status; the access line after it carries the 200 that the
  // client received.
  EXPECT_TRUE(chat[0]["status"].is_null());
  EXPECT_EQ(chat[1]["status"], 200);
  EXPECT_GE(chat[1]["duration_ms"].get<double>(), 0.0);
}

}  // namespace
}  // namespace pellora::backend
