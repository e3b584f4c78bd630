/*
 * Runs run_duvizirer against a scripted fake of the model service and checks both ends: the
 * requests that reached the fake, and the step, error or log records that came out. A test queues
 * replies in the order they are to be served, builds a BackendContext from settings that point at
 * the fake, and then reads back what the fake recorded. A refused reply leads to another call
 * whose input carries the refusal, up to three attempts, while a failure of the service itself
 * ends the step. The last test posts to the /clarify route of a running server instead of calling
 * the function.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "backend/base/http_error.h"
#include "backend/base/json_text.h"
#include "backend/base/log.h"
#include "backend/interviewer/duvizirer.h"
#include "backend/service/pricing.h"
#include "backend/upstream/openai_client.h"
#include "tests/backend/backend_test_env.h"
#include "tests/support/fake_upstream.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test_support::FakeUpstream;
using test_support::Reply;
using test_support::Usage;

// The topic has a capital and the reason lacks its period on purpose, so a finished step shows
// that the reply went through normalization: the topic comes back as "budget" and the reason ends
// in "choice.".
const char* const kQuestion =
    R"({"status": "question", "topic": "Budget", "question_type": "numeric", )"
    R"("question": "What is your maximum budget?", "options": [], "allows_custom": false, )"
    R"("reason": "Budget narrows the choice", "final_prompt": "", "summary": ""})";
// Well formed, but acceptable only once five answers exist. With fewer, the same text serves as a
// refused reply.
const char* const kFinal =
    R"({"status": "final", "topic": "", "question_type": "none", "question": "", "options": [], )"
    R"("allows_custom": false, "reason": "", "final_prompt": "Recommend a laptop under 900 EUR.", )"
    R"("summary": "A laptop for travel."})";

// The remaining settings keep their defaults, which the tests rely on for the limits of 5 and 10
// questions.
Settings settings_for(const FakeUpstream& fake) {
  Settings settings;
  settings.openai_api_key = fake.api_key();
  settings.openai_base_url = fake.base_url();
  return settings;
}

// The generated topics (topic_0, topic_1, ...) and questions differ from those in kQuestion, so
// the checks for repeats stay quiet unless a test edits an answer by hand.
ClarifyRequest request_with(std::size_t answers, bool force_more = false) {
  ClarifyRequest request;
  request.original_question = "Help me choose a laptop.";
  request.model = "gpt-5.4-mini";
  request.force_more = force_more;
  for (std::size_t i = 0; i < answers; ++i) {
    request.answers.push_back({"Question " + std::to_string(i) + "?", "answer " + std::to_string(i),
                               "topic_" + std::to_string(i), "open_text"});
  }
  return request;
}

// The "input" member is itself a string that holds JSON, so it needs a second parse. Using at()
// makes an index past the recorded requests throw instead of reading out of bounds.
json turn_state_sent(const FakeUpstream& fake, std::size_t index) {
  return json::parse(fake.requests().at(index)["input"].get<std::string>());
}

// A plain substring match. Callers pass a level with its surrounding spaces, as in " WARNING ", so
// that a message which merely contains those letters inside a longer word does not count.
std::vector<std::string> records_with(const ScopedLogCapture& capture, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& record : capture.records()) {
    if (record.find(part) != std::string::npos) found.push_back(record);
  }
  return found;
}

TEST(DuvizirerEngine, SendsTheStructuredCallAndAnswersTheStepInOrder) {
  FakeUpstream fake;
  fake.push(Reply::output_text(kQuestion, Usage{.input_tokens = 1200, .output_tokens = 80}));
  const BackendContext ctx(settings_for(fake));
  const auto request = request_with(2);
  const ordered_json step = run_duvizirer(ctx, request);

  ASSERT_EQ(fake.request_count(), 1u);
  // The plain json type compares objects without regard to member order, so this comparison
  // settles the content only. The order is checked further down from the raw request text.
  const json sent = fake.requests()[0];
  // The schema is dumped and parsed again to turn it into the plain json type that the recorded
  // request uses.
  const json expected_text = {{"format",
                               {{"type", "json_schema"},
                                {"name", "duvizirer_step"},
                                {"strict", true},
                                {"schema", json::parse(DUVIZIRER_JSON_SCHEMA.dump())}}}};
  EXPECT_EQ(sent, (json{{"model", "gpt-5.4-mini"},
                        {"instructions", std::string(DUVIZIRER_INSTRUCTIONS)},
                        {"input", to_json_text(build_turn_state(ctx.settings, request))},
                        {"max_output_tokens", 700},
                        {"text", expected_text}}));
  // Parsing the raw body as ordered_json keeps the members in the order they were sent, which the
  // parsed request above can't show.
  const ordered_json raw = ordered_json::parse(fake.raw_requests().at(0));
  std::vector<std::string> keys;
  for (const auto& [key, _] : raw.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "instructions", "input", "max_output_tokens",
                                            "text"}));

  // The expected credits come from the pricing function itself, so a change of price does not
  // break this test. Only the usage passed to it is fixed: 1200 + 80 = 1280 tokens.
  const double credits = calculate_credits(
      ctx.settings, "gpt-5.4-mini",
      json{{"input_tokens", 1200}, {"output_tokens", 80}, {"total_tokens", 1280}});
  // Comparing text rather than values also pins the member order and the spacing after commas and
  // colons. Two answers were given, so this question is number 3.
  EXPECT_EQ(to_json_text(step),
            R"({"status": "question", "topic": "budget", "question_type": "numeric", )"
            R"("question": "What is your maximum budget?", "options": [], "allows_custom": false, )"
            R"("reason": "Budget narrows the choice.", "usage": {"input_tokens": 1200, )"
            R"("output_tokens": 80, "total_tokens": 1280}, "credits_used": )" +
                to_json_text(ordered_json(credits)) +
                R"(, "question_number": 3, "maximum_questions": 10})");
}

// A question reports the answers plus one, because it is the next to be asked. A final step asks
// nothing, so five answers give 5 and not 6, and the question members are absent from the result.
TEST(DuvizirerEngine, FinalStepCountsAnswersWithoutOne) {
  FakeUpstream fake;
  fake.push(Reply::output_text(kFinal));
  const BackendContext ctx(settings_for(fake));
  const auto step = run_duvizirer(ctx, request_with(5));
  std::vector<std::string> keys;
  for (const auto& [key, _] : step.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "final_prompt", "summary", "usage", "credits_used",
                                      "question_number", "maximum_questions"}));
  EXPECT_EQ(step["question_number"], 5);
  EXPECT_EQ(step["final_prompt"], "Recommend a laptop under 900 EUR.");
}

// A final step after one answer is below the minimum of five, so the first reply is refused and
// the second is accepted. The caller is told the cost of both calls: 100 + 150 = 250 input and 30
// + 40 = 70 output tokens, 320 in total.
TEST(DuvizirerEngine, RepairsARefusedStepAndSumsTheUsageOfBoth) {
  FakeUpstream fake;
  fake.push(Reply::output_text(kFinal, Usage{.input_tokens = 100, .output_tokens = 30}));
  fake.push(Reply::output_text(kQuestion, Usage{.input_tokens = 150, .output_tokens = 40}));
  const BackendContext ctx(settings_for(fake));
  ScopedLogCapture capture;
  const auto step = run_duvizirer(ctx, request_with(1));

  ASSERT_EQ(fake.request_count(), 2u);
  const std::string refusal = "Pellora must ask at least 5 useful questions before finalizing.";
  // The first request must not carry the error member at all, not even an empty one. The second
  // must carry the refusal word for word.
  EXPECT_FALSE(turn_state_sent(fake, 0).contains("validation_error_from_previous_attempt"));
  EXPECT_EQ(turn_state_sent(fake, 1)["validation_error_from_previous_attempt"], refusal);
  EXPECT_EQ(turn_state_sent(fake, 1)["repair_instruction"],
            "Correct the error and return one valid step only.");
  EXPECT_EQ(to_json_text(step["usage"]),
            R"({"input_tokens": 250, "output_tokens": 70, "total_tokens": 320})");
  // Credits are priced from the summed usage, so the refused attempt is paid for too.
  EXPECT_EQ(step["credits_used"],
            calculate_credits(ctx.settings, "gpt-5.4-mini",
                              json{{"input_tokens", 250}, {"output_tokens", 70}}));
  // A refusal that a later attempt repairs is worth a warning but not an error, so exactly one
  // warning and no error record may appear.
  const auto warnings = records_with(capture, " WARNING ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" WARNING Duvizirer validation attempt 1 failed: " + refusal),
            std::string::npos);
  EXPECT_TRUE(records_with(capture, " ERROR ").empty());
}

// Most of these replies are valid in themselves and are refused only because of the answers
// already given. The last row holds text that is no JSON, to show that a parse failure takes the
// same way back to the model as a note.
TEST(DuvizirerEngine, PostChecksRefuseStepsThatDoNotFitTheInterview) {
  struct Case {
    const char* name;
    ClarifyRequest request;
    std::string reply;
    const char* note;
  };
  // The reply's topic "Budget" becomes "budget" before it is compared, so it collides with this
  // edited answer.
  auto repeat_topic = request_with(5);
  repeat_topic.answers[1].topic = "budget";
  auto repeat_question = request_with(5);
  // Lower case and without the question mark, yet it must still count as the same question. The
  // topics in this request stay different from the reply's, so only the comparison of questions
  // can refuse it.
  repeat_question.answers[3].question = "what is your maximum budget";
  Settings small;
  const std::vector<Case> cases = {
      {"final too early", request_with(4), kFinal,
       "Pellora must ask at least 5 useful questions before finalizing."},
      {"question at the maximum", request_with(10), kQuestion,
       "Pellora must finalize after the maximum question count."},
      {"answered topic", repeat_topic, kQuestion,
       "Pellora repeated a topic that was already answered."},
      {"answered question", repeat_question, kQuestion, "Pellora repeated a previous question."},
      {"not json", request_with(0), "I would rather chat.", "The model did not return JSON."},
  };
  for (const auto& c : cases) {
    FakeUpstream fake;
    fake.push(Reply::output_text(c.reply));
    // The second reply has to be acceptable for the same request, or a third call would follow.
    // From five answers on the final step passes, and at ten it is the only form allowed; below
    // five it must be a question.
    fake.push(Reply::output_text(c.request.answers.size() >= 5 ? kFinal : kQuestion));
    const BackendContext ctx(settings_for(fake));
    ScopedLogCapture capture;
    EXPECT_NO_THROW(run_duvizirer(ctx, c.request)) << c.name;
    // Stops the test here if no second request was made, since the next line reads the request at
    // index 1.
    ASSERT_EQ(fake.request_count(), 2u) << c.name;
    EXPECT_EQ(turn_state_sent(fake, 1)["validation_error_from_previous_attempt"], c.note) << c.name;
  }
}

// Each of the three replies fails for a different reason, so the notes can be told apart. The
// reason of one attempt appears in the request of the next, and the third reason, having no next
// request, shows up in the error record.
TEST(DuvizirerEngine, ThreeFailuresAnswer502WithThreeWarningsAndOneError) {
  FakeUpstream fake;
  fake.push(Reply::output_text("[1, 2]", Usage{.input_tokens = 5, .output_tokens = 5}));
  fake.push(Reply::output_text(R"({"status": "maybe"})"));
  // Two question marks in one question break the rule of exactly one complete question.
  fake.push(Reply::output_text(R"({"status": "question", "question": "Size? Colour?"})"));
  const BackendContext ctx(settings_for(fake));
  ScopedLogCapture capture;
  try {
    run_duvizirer(ctx, request_with(0));
    FAIL() << "no 502";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 502);
    // The caller gets a general text and not the validation message, which goes only to the model
    // and the log.
    EXPECT_EQ(e.detail, "Duvizirer could not produce one valid question. Please retry.");
  }
  EXPECT_EQ(fake.request_count(), 3u);
  EXPECT_EQ(turn_state_sent(fake, 1)["validation_error_from_previous_attempt"],
            "The model response was not a JSON object.");
  EXPECT_EQ(turn_state_sent(fake, 2)["validation_error_from_previous_attempt"],
            "The model returned an invalid status.");
  // Attempts are numbered from 1 in the log, in the order they were made.
  const auto warnings = records_with(capture, " WARNING Duvizirer validation attempt ");
  ASSERT_EQ(warnings.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(warnings[i].find("attempt " + std::to_string(i + 1) + " failed: "),
              std::string::npos);
  }
  const auto errors = records_with(capture, " ERROR ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Duvizirer request failed after repair attempts"), std::string::npos);
  // The single error record carries the reason of the last attempt, the one about the two question
  // marks.
  EXPECT_NE(errors[0].find("The duvizirer must return exactly one complete question."),
            std::string::npos);
}

// The service's failure is not the model's: it ends the step (after the client's one retry of a
// status that may pass), it never reaches the model as a repair note, and the answer names it.
// (This test once pinned the old behaviour: the error text sent back to the model, 3 calls.)
TEST(DuvizirerEngine, AnUpstreamFailureEndsTheAttemptsAndNamesItsCause) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    // Calls expected at the fake, with the client's own retry included: 1 for the 400 and 403
    // replies, 2 for the 429 and 500 replies.
    std::size_t requests;
    std::string detail_has;
  };
  // In the last row the two replies differ, 500 and then 502, and the answer must name 502. That
  // shows the outcome of the retry is reported, not the failure that caused it.
  const std::vector<Case> cases = {
      {"schema_refused_400",
       {Reply::error(400, "Invalid schema for response_format 'duvizirer_step'.",
                     "invalid_request_error")},
       1,
       "Request refused (400): Invalid schema"},
      {"forbidden_403", {Reply::error(403, "Project lacks access.", "invalid_request_error")}, 1,
       "Access denied (403)"},
      {"busy_429_twice",
       {Reply::error(429, "Rate limit reached.", "requests"),
        Reply::error(429, "Rate limit reached.", "requests")},
       2,
       "Service busy (429)"},
      {"failed_500_twice", {Reply::error(500, "boom"), Reply::error(502, "bad gateway")}, 2,
       "Service failed (502)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream fake;
    for (const auto& r : c.replies) fake.push(r);
    // If an extra call were made, it would take this good reply and the step would succeed, which
    // the failure line in the try block then reports.
    fake.push(Reply::output_text(kQuestion));  // never reached
    Settings settings = settings_for(fake);
    const BackendContext ctx(settings);
    ScopedLogCapture capture;
    try {
      run_duvizirer(ctx, request_with(0));
      // ADD_FAILURE doesn't leave the test, so the request counts and log checks below still run
      // for this row.
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      // The caller sees 502 whatever status the service gave. The original status is found only in
      // the detail text.
      EXPECT_EQ(e.status, 502);
      EXPECT_NE(e.detail.find(c.detail_has), std::string::npos) << e.detail;
    }
    EXPECT_EQ(fake.request_count(), c.requests);
    for (const auto& body : fake.requests()) {
      EXPECT_FALSE(json::parse(body["input"].get<std::string>())
                       .contains("validation_error_from_previous_attempt"));
    }
    EXPECT_TRUE(records_with(capture, "validation attempt").empty()) << capture.text();
  }

  // A key the service refuses: one call, and its echo reaches neither the answer nor the log.
  FakeUpstream strict("sk-the-only-valid-key-1");
  Settings wrong = settings_for(strict);
  wrong.openai_api_key = "sk-a-secret-that-must-not-leak-99";
  const BackendContext wrong_ctx(wrong);
  ScopedLogCapture capture;
  try {
    run_duvizirer(wrong_ctx, request_with(0));
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_NE(e.detail.find("Key refused (401)"), std::string::npos) << e.detail;
    // The detail is searched for the key's prefix alone, so even a shortened echo of the key would
    // fail here. The log is searched for the whole key.
    EXPECT_EQ(e.detail.find("sk-"), std::string::npos) << e.detail;
  }
  EXPECT_EQ(strict.request_count(), 1u);
  EXPECT_EQ(capture.text().find(wrong.openai_api_key), std::string::npos);
}

// A structured answer cut at the token cap is told to the model as that, not as "no JSON".
TEST(DuvizirerEngine, AnIncompleteAnswerIsToldToTheModelAsIncomplete) {
  FakeUpstream fake;
  // The text breaks off inside a string and has no closing brace, so parsing it would yield the
  // note about missing JSON. The response status therefore has to be looked at before the text is.
  json cut = test_support::make_response(R"({"status": "question", "topic": "Bud)",
                                         Usage{.input_tokens = 5, .output_tokens = 700}, {}, {},
                                         "gpt-5.4-mini", "incomplete");
  // The reason is added by hand on top of the built response. It is the word the note must
  // contain.
  cut["incomplete_details"] = {{"reason", "max_output_tokens"}};
  fake.push(Reply::json(cut));
  fake.push(Reply::output_text(kQuestion, Usage{.input_tokens = 10, .output_tokens = 2}));
  const BackendContext ctx(settings_for(fake));
  const auto step = run_duvizirer(ctx, request_with(0));
  EXPECT_EQ(step["status"], "question");
  const std::string note =
      turn_state_sent(fake, 1)["validation_error_from_previous_attempt"].get<std::string>();
  EXPECT_NE(note.find("max_output_tokens"), std::string::npos) << note;
  // Both checks are needed: one that the real cause is named, the other that the misleading note
  // isn't sent along with it.
  EXPECT_EQ(note.find("did not return JSON"), std::string::npos) << note;
}

// The missing key is noticed before a request is built, so the status is 503 and not the 502 of a
// failed step, with no call made and no record written.
TEST(DuvizirerEngine, WithoutAKeyAnswers503AtOnceAndLogsNothing) {
  FakeUpstream fake;
  Settings settings = settings_for(fake);
  settings.openai_api_key.clear();
  const BackendContext ctx(settings);
  ScopedLogCapture capture;
  try {
    run_duvizirer(ctx, request_with(0));
    FAIL() << "no 503";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.detail, "OPENAI_API_KEY is not configured on the backend.");
  }
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(capture.records().empty());
}

TEST(DuvizirerEngine, OutputOfAnyShapeIsAFailedAttemptNeverACrash) {
  // Wrong member types, bytes that are not UTF-8, a million opening braces that would nest very
  // deeply, and a question of more than a megabyte. None of them may lead to anything but an
  // ordinary refused attempt.
  const std::vector<std::string> outputs = {
      R"({"status": "question", "question": null, "options": 5})",
      R"({"status": ["question"]})",
      R"({"status": "question", "question": "Size?", "topic": "s", "question_type": "categorical", "options": [null, [], "x", {"label": {}, "text": []}]})",
      "{\"status\": \"final\", \"final_prompt\": \"\xFF\xFE\"}",  // sent replaced
      std::string(1 << 20, '{'),
      "{\"status\": \"question\", \"question\": \"" + std::string(1 << 20, 'a') + "?\"}",
  };
  FakeUpstream fake;
  for (const auto& output : outputs) fake.push(Reply::output_text(output));
  // A response body that is not UTF-8 at all.
  fake.push(Reply::raw(200,
                       "{\"object\": \"response\", \"output\": [{\"type\": \"message\", "
                       "\"content\": [{\"type\": \"output_text\", \"text\": \"\xFF\"}]}]}"));
  // Six outputs and one raw body make seven queued replies, while three failing steps need nine.
  // The default reply covers the last two calls.
  fake.set_default(Reply::output_text("still not json"));
  const BackendContext ctx(settings_for(fake));
  ScopedLogCapture capture;
  // Each round uses up three replies. Only HttpError is caught, so an exception of another type
  // would escape and fail the test.
  for (std::size_t round = 0; round < 3; ++round) {
    try {
      run_duvizirer(ctx, request_with(0));
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 502);
    }
  }
  // Three steps of three attempts each. A smaller number would mean that one of the replies had
  // been accepted or had ended its step early.
  EXPECT_EQ(fake.request_count(), 9u);
  // Failure messages are logged, so a reply of a megabyte must not be copied whole into a record.
  for (const auto& record : capture.records()) EXPECT_LT(record.size(), 2000u);
}

TEST(DuvizirerEngine, StepsRunAtOnceOnOneSharedClient) {
  FakeUpstream fake;
  // A default reply rather than a queue, because the eight calls arrive in no fixed order and must
  // be answered alike.
  fake.set_default(Reply::output_text(kQuestion));
  const BackendContext ctx(settings_for(fake));
  std::vector<std::thread> threads;
  // Counted from eight threads at once, so the counter has to be atomic. An exception that left a
  // thread's function would end the whole test program.
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (run_duvizirer(ctx, request_with(1))["status"] == "question") ++ok;
    });
  }
  // Joining first makes the counter and the request count final before they are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(fake.request_count(), 8u);
}

TEST(ClarifyRoute, EndToEndThroughARealServer) {
  FakeUpstream fake;
  fake.push(Reply::output_text(kQuestion, Usage{.input_tokens = 40, .output_tokens = 20}));
  // The first POST takes the good reply. The second takes these three, one for each attempt, and
  // so ends in 502.
  for (int i = 0; i < 3; ++i) fake.push(Reply::output_text("no json here"));
  testing::RunningServer server(settings_for(fake));
  auto client = server.client();
  const json body = {{"original_question", "Help me choose a laptop."},
                     {"answers", json::array()},
                     {"model", "gpt-5.4-mini"}};
  {
    const auto res = client.Post("/clarify", body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const json step = json::parse(res->body);
    EXPECT_EQ(step["status"], "question");
    EXPECT_EQ(step["topic"], "budget");
    EXPECT_EQ(step["question_number"], 1);
    EXPECT_EQ(step["usage"]["total_tokens"], 60);
    // Position 1 is right behind the opening brace, so status and topic must come first in the
    // body and the spacing must match the text form used elsewhere.
    EXPECT_EQ(res->body.find(R"("status": "question", "topic": "budget")"), 1u);
  }
  {
    ScopedLogCapture capture;
    const auto res = client.Post("/clarify", body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(json::parse(res->body)["detail"],
              "Duvizirer could not produce one valid question. Please retry.");
  }
  // One call for the first POST and three for the second.
  EXPECT_EQ(fake.request_count(), 4u);

  // A second server that still points at the same fake, so an unchanged count of 4 below proves
  // that the request without a key never reached it.
  Settings keyless = settings_for(fake);
  keyless.openai_api_key.clear();
  testing::RunningServer without(keyless);
  const auto res = without.client().Post("/clarify", body.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(json::parse(res->body)["detail"], "OPENAI_API_KEY is not configured on the backend.");
  EXPECT_EQ(fake.request_count(), 4u);
}

}  // namespace
}  // namespace pellora::backend
