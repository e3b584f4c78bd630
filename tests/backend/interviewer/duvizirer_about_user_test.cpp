// "about_user" on POST /clarify, through a real BackendServer and the fake Responses API: the
// turn state and the instructions the upstream receives, with and without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/base/json_text.h"
#include "backend/interviewer/duvizirer.h"
#include "tests/backend/backend_test_env.h"
#include "tests/support/fake_upstream.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test_support::FakeUpstream;
using test_support::Reply;

// The adjacent raw literals join into one JSON object, so each piece but the last must keep its
// trailing comma. It serves as the model's output text whenever a request reaches the fake.
const char* const kQuestion =
    R"({"status": "question", "topic": "budget", "question_type": "numeric", )"
    R"("question": "What is your maximum budget?", "options": [], "allows_custom": false, )"
    R"("reason": "Budget narrows the choice.", "final_prompt": "", "summary": ""})";

// Everything but the key and the address stays at its default, which lets the tests below compare
// the turn state with a fresh Settings{}.
Settings settings_for(const FakeUpstream& fake) {
  Settings settings;
  settings.openai_api_key = fake.api_key();
  settings.openai_base_url = fake.base_url();
  return settings;
}

// The body carries exactly one earlier answer. Members of `extra` are set by key, so they add to
// the defaults or replace one of the same name; an empty object changes nothing.
json clarify_body(json extra = json::object()) {
  json body = {{"original_question", "Help me choose a laptop."},
               {"answers", json::array({{{"question", "What will you use it for?"},
                                         {"answer", "Travel"},
                                         {"topic", "intended_use"}}})},
               {"model", "gpt-5.4-mini"}};
  for (auto& [key, value] : extra.items()) body[key] = value;
  return body;
}

// What one call produced at both ends: status stays 0 if the client got no response, and raw stays
// empty if nothing reached the upstream.
struct Sent {
  int status = 0;
  std::string raw;  // the upstream body, byte for byte
};

// Each call has its own fake and server, so two results can be compared without state carried
// over. The fake is declared first and so outlives the server that points at it.
Sent clarify_with(const json& extra) {
  FakeUpstream fake;
  fake.push(Reply::output_text(kQuestion));
  testing::RunningServer server(settings_for(fake));
  const auto res = server.client().Post("/clarify", clarify_body(extra).dump(), "application/json");
  Sent sent;
  sent.status = res ? res->status : 0;
  const auto raw = fake.raw_requests();
  if (!raw.empty()) sent.raw = raw[0];
  return sent;
}

// Needs ordered_json, which keeps members in document order; plain json would sort the keys and
// hide a change of order.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(DuvizirerAboutUser, WithoutItTheUpstreamBodyIsByteForByteUnchanged) {
  const Sent plain = clarify_with(json::object());
  ASSERT_EQ(plain.status, 200);
  const ordered_json body = ordered_json::parse(plain.raw);
  EXPECT_EQ(body["instructions"], std::string(DUVIZIRER_INSTRUCTIONS));
  // "input" is a string that itself holds JSON, hence the second parse.
  const ordered_json state = ordered_json::parse(body["input"].get<std::string>());
  EXPECT_EQ(keys_of(state),
            (std::vector<std::string>{"original_question", "answers", "answered_topics",
                                      "questions_answered", "minimum_questions",
                                      "maximum_questions", "instruction_for_this_turn"}));
  // An empty or whitespace-only value counts as absent: the upstream body must equal the plain one
  // exactly.
  for (const json& extra : {json{{"about_user", ""}}, json{{"about_user", " \n\t "}}}) {
    const Sent again = clarify_with(extra);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.raw, plain.raw) << extra.dump();
  }
}

TEST(DuvizirerAboutUser, SetItIsOneMoreTurnStateMemberAndOneMoreSentence) {
  const std::string about = "Teacher in Oslo.\nUses metric units; prefers Linux ✓";
  // The outer spaces are expected to be trimmed, while the inner newline and the non-ASCII mark
  // must arrive intact.
  const Sent sent = clarify_with({{"about_user", "  " + about + "  "}});
  ASSERT_EQ(sent.status, 200);
  const ordered_json body = ordered_json::parse(sent.raw);
  EXPECT_EQ(body["instructions"],
            std::string(DUVIZIRER_INSTRUCTIONS) + "\n\n" + KNOWN_ABOUT_THE_USER_INSTRUCTION);
  const ordered_json state = ordered_json::parse(body["input"].get<std::string>());
  EXPECT_EQ(keys_of(state),
            (std::vector<std::string>{"original_question", "known_about_the_user", "answers",
                                      "answered_topics", "questions_answered", "minimum_questions",
                                      "maximum_questions", "instruction_for_this_turn"}));
  EXPECT_EQ(state["known_about_the_user"], about);
  // The question count still follows the settings.
  EXPECT_EQ(state["minimum_questions"], Settings{}.min_ai_questions);
  EXPECT_EQ(state["maximum_questions"], Settings{}.max_ai_questions);
  // The 1 matches the single answer in clarify_body.
  EXPECT_EQ(state["instruction_for_this_turn"], turn_instruction(Settings{}, 1, false));
}

// The bound is inclusive: a string of exactly MAX_USER_TEXT_CODE_POINTS passes and one more is
// refused. Each 'a' is one byte and one code point, so the string's length is its count.
TEST(DuvizirerAboutUser, PastTheBoundIs422AndNothingGoesUpstream) {
  const struct {
    const char* name;
    // Typed as json so that a case can send something other than a string.
    json value;
    int status;
  } cases[] = {
      {"at bound", std::string(MAX_USER_TEXT_CODE_POINTS, 'a'), 200},
      {"past bound", std::string(MAX_USER_TEXT_CODE_POINTS + 1, 'a'), 422},
      {"not a string", json::array({"a"}), 422},
  };
  for (const auto& c : cases) {
    FakeUpstream fake;
    // Queued for the refused cases too; the request count below, not a missing reply, shows that
    // nothing was forwarded.
    fake.push(Reply::output_text(kQuestion));
    testing::RunningServer server(settings_for(fake));
    const auto res = server.client().Post(
        "/clarify", clarify_body({{"about_user", c.value}}).dump(), "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(fake.request_count(), c.status == 200 ? 1u : 0u) << c.name;
    if (c.status == 422) {
      // The first error must locate the offending field, not just reject the body.
      EXPECT_EQ(json::parse(res->body)["detail"][0]["loc"], json::array({"body", "about_user"}))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace pellora::backend
