#include "backend/service/request_records.h"

#include <gtest/gtest.h>

namespace pellora::backend {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The failures of one body, or an empty array when it passes.
ordered_json clarify_failures(const std::string& body, const Settings& s = {}) {
  try {
    (void)parse_clarify_request(body, s);
    return ordered_json::array();
  } catch (const ValidationError& e) {
    return e.detail;
  }
}

ordered_json chat_failures(const std::string& body, const Settings& s = {}) {
  try {
    (void)parse_chat_request(body, s);
    return ordered_json::array();
  } catch (const ValidationError& e) {
    return e.detail;
  }
}

std::string spaces(std::size_t n) {
  return std::string(n, ' ');
}
std::string letters(std::size_t n) {
  return std::string(n, 'x');
}

json answer(std::size_t i) {
  return {{"question", "q" + std::to_string(i)}, {"answer", "a"}};
}

TEST(ClarifyRequestRecord, DefaultsAndTrimming) {
  Settings s;
  s.default_model = "gpt-5.4";
  const ClarifyRequest r = parse_clarify_request(
      R"({"original_question": "  plan a trip \n", "answers": [{"question": " Where? ",
          "answer": " Rome ", "topic": " place ", "question_type": " open_text "}],
          "model": " gpt-5.5 ", "unknown": [1, 2]})",
      s);
  EXPECT_EQ(r.original_question, "plan a trip");
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0].question, "Where?");
  EXPECT_EQ(r.answers[0].answer, "Rome");
  EXPECT_EQ(r.answers[0].topic, "place");
  EXPECT_EQ(r.answers[0].question_type, "open_text");
  EXPECT_EQ(r.model, "gpt-5.5");
  EXPECT_FALSE(r.force_more);

  const ClarifyRequest d = parse_clarify_request(R"({"original_question": "   "})", s);
  EXPECT_EQ(d.original_question, "");  // blanks pass the bound and arrive empty
  EXPECT_EQ(d.model, "gpt-5.4");       // the default as it stands
  EXPECT_TRUE(d.answers.empty());
  const ClarifyRequest a = parse_clarify_request(
      R"({"original_question": "x", "answers": [{"question": "q", "answer": "a"}]})", s);
  EXPECT_EQ(a.answers[0].topic, "");
  EXPECT_EQ(a.answers[0].question_type, "open_text");
}

TEST(ClarifyRequestRecord, Refusals) {
  struct Case {
    json body;
    std::vector<ordered_json> locs;  // expected failure locations, in order
    std::string type;                // type of the first failure
    const char* what;
  } cases[] = {
      {json::object(), {{"body", "original_question"}}, "missing", "missing question"},
      {{{"original_question", nullptr}}, {{"body", "original_question"}}, "string_type", "null"},
      {{{"original_question", 5}}, {{"body", "original_question"}}, "string_type", "number"},
      {{{"original_question", ""}}, {{"body", "original_question"}}, "string_too_short", "empty"},
      {{{"original_question", letters(11999) + spaces(2)}},
       {{"body", "original_question"}},
       "string_too_long",
       "fits only after trimming"},
      {{{"original_question", "x"}, {"force_more", "true"}},
       {{"body", "force_more"}},
       "bool_type",
       "flag as text"},
      {{{"original_question", "x"}, {"force_more", nullptr}},
       {{"body", "force_more"}},
       "bool_type",
       "flag null"},
      {{{"original_question", "x"}, {"model", nullptr}},
       {{"body", "model"}},
       "string_type",
       "model null"},
      {{{"original_question", "x"}, {"answers", "none"}},
       {{"body", "answers"}},
       "list_type",
       "answers not a list"},
      {{{"original_question", "x"}, {"answers", {1}}},
       {{"body", "answers", 0}},
       "model_attributes_type",
       "answer not an object"},
      {{{"original_question", "x"}, {"answers", {{{"question", "q"}}}}},
       {{"body", "answers", 0, "answer"}},
       "missing",
       "answer missing"},
      {{{"original_question", "x"},
        {"answers", {{{"question", letters(1201)}, {"answer", letters(3001)}}}}},
       {{"body", "answers", 0, "question"}, {"body", "answers", 0, "answer"}},
       "string_too_long",
       "both too long"},
      {{{"original_question", "x"},
        {"answers", {{{"question", "q"}, {"answer", "a"}, {"topic", letters(121)}}}}},
       {{"body", "answers", 0, "topic"}},
       "string_too_long",
       "topic"},
      {{{"original_question", "x"},
        {"answers", {{{"question", "q"}, {"answer", "a"}, {"question_type", letters(41)}}}}},
       {{"body", "answers", 0, "question_type"}},
       "string_too_long",
       "question_type"},
      {{{"original_question", nullptr}, {"force_more", 1}},
       {{"body", "original_question"}, {"body", "force_more"}},
       "string_type",
       "two failures"},
      {json::array(), {{"body"}}, "model_attributes_type", "body not an object"},
  };
  for (const auto& c : cases) {
    const ordered_json got = clarify_failures(c.body.dump());
    SCOPED_TRACE(std::string(c.what) + ": " + to_string(got).substr(0, 300));
    ASSERT_EQ(got.size(), c.locs.size());
    for (std::size_t i = 0; i < c.locs.size(); ++i) EXPECT_EQ(got[i]["loc"], c.locs[i]);
    EXPECT_EQ(got[0]["type"], c.type);
    EXPECT_TRUE(got[0].contains("msg"));
    EXPECT_TRUE(got[0].contains("input"));
  }
}

TEST(ClarifyRequestRecord, LengthsCountCodePoints) {
  // 12000 three-byte characters are within bounds; 12001 are not.
  std::string ok;
  for (int i = 0; i < 12000; ++i) ok += "日";
  EXPECT_TRUE(clarify_failures(json{{"original_question", ok}}.dump()).empty());
  EXPECT_EQ(clarify_failures(json{{"original_question", ok + "日"}}.dump()).size(), 1u);
}

TEST(ClarifyRequestRecord, AnswerCountIsTestedLast) {
  Settings s;  // at most 10 answers
  json ten = json::array();
  for (std::size_t i = 0; i < 10; ++i) ten.push_back(answer(i));
  EXPECT_TRUE(
      clarify_failures(json{{"original_question", "x"}, {"answers", ten}}.dump(), s).empty());
  json eleven = ten;
  eleven.push_back(answer(10));
  const auto too_many =
      clarify_failures(json{{"original_question", "x"}, {"answers", eleven}}.dump(), s);
  ASSERT_EQ(too_many.size(), 1u);
  EXPECT_EQ(too_many[0]["msg"], "No more than 10 answers are allowed.");
  EXPECT_EQ(too_many[0]["loc"], (ordered_json{"body", "answers"}));
  // With a bad entry the count is not reported at all.
  eleven[3]["answer"] = "";
  const auto bad_entry =
      clarify_failures(json{{"original_question", "x"}, {"answers", eleven}}.dump(), s);
  ASSERT_EQ(bad_entry.size(), 1u);
  EXPECT_EQ(bad_entry[0]["loc"], (ordered_json{"body", "answers", 3, "answer"}));
  s.max_ai_questions = 3;
  const auto custom = clarify_failures(
      json{{"original_question", "x"}, {"answers", {answer(0), answer(1), answer(2), answer(3)}}}
          .dump(),
      s);
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0]["msg"], "No more than 3 answers are allowed.");
}

json chat_body(json messages) {
  return {{"messages", std::move(messages)}};
}
json user(const std::string& text) {
  return {{"role", "user"}, {"content", text}};
}

TEST(ChatRequestRecord, DefaultsAndRules) {
  const ChatRequest r = parse_chat_request(
      R"({"messages": [{"role": " Assistant ", "content": "  keep  "}, {"role": "USER"}],
          "response_length": "DETAILED", "model": " gpt-5.4 ", "web_search": false,
          "attachments": [{"filename": " a.txt ", "data_base64": "eA=="}]})",
      Settings{});
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].role, "assistant");
  EXPECT_EQ(r.messages[0].content, "  keep  ");  // content is not trimmed
  EXPECT_EQ(r.messages[1].role, "user");
  EXPECT_EQ(r.messages[1].content, "");
  EXPECT_EQ(r.response_length, "detailed");
  EXPECT_EQ(r.model, "gpt-5.4");
  EXPECT_FALSE(r.web_search);
  ASSERT_EQ(r.attachments.size(), 1u);
  EXPECT_EQ(r.attachments[0].filename, " a.txt ");  // unchanged
  EXPECT_EQ(r.attachments[0].mime_type, "application/octet-stream");

  const ChatRequest d = parse_chat_request(chat_body({user("hi")}).dump(), Settings{});
  EXPECT_TRUE(d.web_search);
  EXPECT_EQ(d.response_length, "balanced");
  EXPECT_EQ(d.model, "gpt-5.4-mini");
}

TEST(ChatRequestRecord, Refusals) {
  json many = json::array();
  for (int i = 0; i < 201; ++i) many.push_back(user("m"));
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back({{"filename", "f"}, {"data_base64", "eA=="}});
  struct Case {
    json body;
    ordered_json loc;
    std::string type;
    std::string msg;  // checked when not empty
  } cases[] = {
      {json::object(), {"body", "messages"}, "missing", "Field required"},
      {chat_body(json::array()), {"body", "messages"}, "too_short", ""},
      {chat_body(many), {"body", "messages"}, "too_long", ""},
      {chat_body(nullptr), {"body", "messages"}, "list_type", ""},
      {chat_body({{{"content", "x"}}}), {"body", "messages", 0, "role"}, "missing", ""},
      {chat_body({{{"role", "system"}}}),
       {"body", "messages", 0, "role"},
       "value_error",
       "role must be user or assistant"},
      {chat_body({{{"role", "user"}, {"content", letters(100001)}}}),
       {"body", "messages", 0, "content"},
       "string_too_long",
       ""},
      {chat_body({{{"role", "user"}, {"content", nullptr}}}),
       {"body", "messages", 0, "content"},
       "string_type",
       ""},
      {{{"messages", {user("x")}}, {"response_length", "short"}},
       {"body", "response_length"},
       "value_error",
       "response_length must be concise, balanced, or detailed"},
      {{{"messages", {user("x")}}, {"web_search", "yes"}}, {"body", "web_search"}, "bool_type", ""},
      {{{"messages", {user("x")}}, {"attachments", nine}}, {"body", "attachments"}, "too_long", ""},
      {{{"messages", {user("x")}}, {"attachments", {{{"filename", ""}, {"data_base64", "x"}}}}},
       {"body", "attachments", 0, "filename"},
       "string_too_short",
       ""},
      {{{"messages", {user("x")}},
        {"attachments", {{{"filename", letters(256)}, {"data_base64", "x"}}}}},
       {"body", "attachments", 0, "filename"},
       "string_too_long",
       ""},
      {{{"messages", {user("x")}}, {"attachments", {{{"filename", "f"}, {"data_base64", ""}}}}},
       {"body", "attachments", 0, "data_base64"},
       "string_too_short",
       ""},
      {{{"messages", {user("x")}}, {"attachments", {{{"filename", "f"}}}}},
       {"body", "attachments", 0, "data_base64"},
       "missing",
       ""},
      {{{"messages", {user("x")}},
        {"attachments", {{{"filename", "f"}, {"data_base64", "x"}, {"mime_type", letters(121)}}}}},
       {"body", "attachments", 0, "mime_type"},
       "string_too_long",
       ""},
  };
  for (const auto& c : cases) {
    const ordered_json got = chat_failures(c.body.dump());
    SCOPED_TRACE(to_string(got).substr(0, 300));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["loc"], c.loc);
    EXPECT_EQ(got[0]["type"], c.type);
    if (!c.msg.empty()) {
      EXPECT_EQ(got[0]["msg"], c.msg);
    }
  }
  // The received value comes back, before trimming.
  const auto role = chat_failures(chat_body({{{"role", " System "}}}).dump());
  EXPECT_EQ(role[0]["input"], " System ");
}

TEST(ChatRequestRecord, UpperBoundsAreAccepted) {
  json messages = json::array();
  for (int i = 0; i < 199; ++i) messages.push_back(user("m"));
  messages.push_back(user(letters(100000)));
  json attachments = json::array();
  for (int i = 0; i < 7; ++i) attachments.push_back({{"filename", "f"}, {"data_base64", "eA=="}});
  attachments.push_back(
      {{"filename", letters(255)}, {"mime_type", letters(120)}, {"data_base64", "eA=="}});
  const ChatRequest r = parse_chat_request(
      json{{"messages", messages}, {"attachments", attachments}}.dump(), Settings{});
  EXPECT_EQ(r.messages.size(), 200u);
  EXPECT_EQ(r.messages.back().content.size(), 100000u);
  ASSERT_EQ(r.attachments.size(), 8u);
  EXPECT_EQ(r.attachments.back().filename, letters(255));

  const ClarifyRequest c = parse_clarify_request(json{{"original_question", letters(12000)},
                                                      {"answers",
                                                       {{{"question", letters(1200)},
                                                         {"answer", letters(3000)},
                                                         {"topic", letters(120)},
                                                         {"question_type", letters(40)}}}}}
                                                     .dump(),
                                                 Settings{});
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].answer.size(), 3000u);
}

TEST(RequestBody, BadInputIsAValidationFailure) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string deep_ok;
  for (int i = 0; i < MAX_BODY_NESTING - 1; ++i) deep_ok += "[";
  for (int i = 0; i < MAX_BODY_NESTING - 1; ++i) deep_ok += "]";
  struct Case {
    std::string body;
    std::string type;
  } cases[] = {
      {"", "missing"},
      {"  \n", "missing"},
      {"not json", "json_invalid"},
      {"{\"original_question\": \"x\"", "json_invalid"},
      {"{\"original_question\": \"\xff\"}", "json_invalid"},
      {deep, "json_invalid"},
      {"{\"original_question\": \"x\"} trailing", "json_invalid"},
      {"{\"original_question\": 1e999999}", "json_invalid"},
      {"{\"original_question\": 123456789012345678901234567890}", "string_type"},
      {"{\"original_question\": " + deep_ok + "}", "string_type"},
      {"\"just a string\"", "model_attributes_type"},
  };
  for (const auto& c : cases) {
    const auto got = clarify_failures(c.body);
    SCOPED_TRACE(c.body.substr(0, 60));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0]["type"], c.type);
  }
}

TEST(RequestBody, HugeTextsAreEchoedCut) {
  const std::string huge(50 * 1024 * 1024, 'a');
  const auto got = clarify_failures(json{{"original_question", huge}}.dump());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "string_too_long");
  EXPECT_EQ(got[0]["input"].get<std::string>().size(), 1000u);
}

}  // namespace
}  // namespace pellora::backend
