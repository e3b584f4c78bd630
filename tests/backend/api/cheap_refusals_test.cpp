// Refusals that cost little and stay small whatever was sent: a 422 for a huge object or many
// faults is capped and summarised; failed access-token attempts are limited per address.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "backend/service/request_records.h"
#include "tests/backend/backend_test_env.h"
#include "tests/support/loopback_http.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using testing::RunningServer;

// Calls the parser directly, without a server. An accepted body gives null, whose size is 0, so
// the size checks of the callers fail on it. Passing the detail through text turns it into plain
// json.
json detail_of(const std::string& body, const Settings& settings) {
  try {
    (void)parse_chat_request(body, settings);
  } catch (const ValidationError& e) {
    return json::parse(e.detail.dump());
  }
  return json();
}

TEST(CheapRefusals, HugeOrManyFaultsGiveASmallCappedAnswerTable) {
  struct Case {
    const char* name;
    json body;
    std::size_t entries;  // shown, the count of the rest included
  };
  json keys = json::object();
  // Only "messages" is missing, so there is one fault, but echoing its input in full would send
  // back all 80,000 members.
  for (int i = 0; i < 80000; ++i) keys["k" + std::to_string(i)] = i;
  json bad_roles = {{"messages", json::array()}};
  for (int i = 0; i < 200; ++i) {
    bad_roles["messages"].push_back({{"role", std::string(3000, '\x01')}, {"content", "x"}});
  }
  json nested = {{"messages", json::array({{{"role", json::array()}}})}};
  json wide = json::object();
  for (int i = 0; i < 1000; ++i) wide[std::string(200, 'k') + std::to_string(i)] = i;
  // Fifty copies of an object with 1000 keys of over 200 characters come to more than 10 MB inside
  // a single faulty value.
  for (int i = 0; i < 50; ++i) nested["messages"][0]["role"].push_back(wide);
  const std::vector<Case> cases = {
      {"an object of 80,000 members without messages", keys, 1},
      {"200 messages with a wrong role of control characters", bad_roles, 21},
      {"a role that is an array of huge objects", nested, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json detail = detail_of(c.body.dump(), Settings{});
    ASSERT_TRUE(detail.is_array());
    EXPECT_EQ(detail.size(), c.entries);
    const json answer = {{"detail", detail}};
    EXPECT_LT(answer.dump().size(), 64u * 1024);
  }
}

TEST(CheapRefusals, TheRestOfTheProblemsAreCounted) {
  json body = {{"messages", json::array()}};
  // The messages have no content either, yet each counts as one problem: 20 are shown and the last
  // entry stands for the other 30.
  for (int i = 0; i < 50; ++i) body["messages"].push_back({{"role", "robot"}});
  const json detail = detail_of(body.dump(), Settings{});
  ASSERT_EQ(detail.size(), 21u);
  EXPECT_EQ(detail[0]["loc"], json::parse(R"(["body", "messages", 0, "role"])"));
  EXPECT_EQ(detail[19]["loc"], json::parse(R"(["body", "messages", 19, "role"])"));
  EXPECT_EQ(detail[20]["msg"], "And 30 more problems");
  EXPECT_EQ(detail[20]["type"], "too_many_errors");
}

TEST(CheapRefusals, EchoedContainersAreSummarised) {
  json body = {{"messages", json::array({1, "two", json::array({3}), json::object(), 5, 6, 7})},
               {"model", json::object({{"a", 1}, {"b", json::array({1, 2})}})}};
  const json detail = detail_of(body.dump(), Settings{});
  ASSERT_GE(detail.size(), 1u);
  bool saw_model = false;
  // The faulty messages add entries of their own, so the model's entry is found by its location
  // and not by a fixed index.
  for (const auto& entry : detail) {
    if (entry["loc"] == json::parse(R"(["body", "model"])")) {
      saw_model = true;
      // One level is kept: the number stays as it is, and the inner array is replaced by its
      // length.
      EXPECT_EQ(entry["input"], json::parse(R"({"a": 1, "b": "[array of 2 items]"})"));
    }
  }
  EXPECT_TRUE(saw_model);
  // A list too long is shown by its first entries and a count.
  json many = {{"messages", json::array()}};
  // One message above the limit, each valid in itself, so the length is the only fault reported.
  for (int i = 0; i < 201; ++i) many["messages"].push_back({{"role", "user"}, {"content", "x"}});
  const json too_long = detail_of(many.dump(), Settings{});
  ASSERT_EQ(too_long.size(), 1u);
  EXPECT_EQ(too_long[0]["type"], "too_long");
  // Five messages and one line of text: 201 - 5 = 196 more.
  EXPECT_EQ(too_long[0]["input"].size(), 6u);
  EXPECT_EQ(too_long[0]["input"][5], "... 196 more");
}

TEST(CheapRefusals, FailedTokenAttemptsAreLimitedPerAddress) {
  Settings settings;
  settings.backend_token = "tok";
  settings.max_token_failures_per_minute = 3;
  RunningServer server(settings);
  // The first argument is the address the request comes from. Two loopback addresses let one
  // machine act as two clients.
  const auto health = [&](const std::string& from, const std::string& token) {
    return test_support::http_exchange(from, server.port(), "GET", "/health", "",
                                       {{"X-Pellora-Token", token}});
  };
  // Three failures fill the limit and are still answered 401; the fourth attempt is the first to
  // get 429.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(health("127.0.0.1", "guess").status, 401);
  const auto refused = health("127.0.0.1", "guess");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"detail\": \"Too many requests. Try again in about one minute.\"}");
  // While the window is full even the right token is refused: no answer tells a guess apart.
  EXPECT_EQ(health("127.0.0.1", "tok").status, 429);
  // Another address is not affected.
  EXPECT_EQ(health("127.0.0.2", "tok").status, 200);
  // This address has its own count, so its first wrong token gets the plain 401.
  EXPECT_EQ(health("127.0.0.2", "guess").status, 401);
}

}  // namespace
}  // namespace pellora::backend
