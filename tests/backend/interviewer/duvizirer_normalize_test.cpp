/*
 * Checks the pure steps around the model call, with no server or client: parse_json_object finds
 * an object in the reply text, normalize_duvizirer_result turns it into a clean step or throws
 * DuvizirerFailure, and build_turn_state writes the input for the next call. Most tests are tables
 * whose rows start from one valid question and change a single member, so a refusal can be laid to
 * that change. The messages are compared word for word because the engine hands them back to the
 * model as repair notes. The last tests hold the schema and the instructions to their expected
 * form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/base/json_text.h"
#include "backend/base/text.h"
#include "backend/interviewer/duvizirer.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Starts from a numeric question that is accepted as it stands and lays the changes over it. A
// discarded value removes the member, while null is stored as null, so rows can tell "missing"
// from "null": {"topic", kMissing} leaves eight members, {"topic", nullptr} keeps nine.
json question_step(json changes = json::object()) {
  json step = {{"status", "question"},
               {"topic", "budget"},
               {"question_type", "numeric"},
               {"question", "What is your maximum budget?"},
               {"options", json::array()},
               {"allows_custom", true},
               {"reason", "Budget shapes the choice."},
               {"final_prompt", ""},
               {"summary", ""}};
  for (auto& [key, value] : changes.items()) {
    // A discarded value can't come from a normal literal, which leaves it free to serve as the
    // mark for removal.
    if (value.is_discarded()) {
      step.erase(key);
    } else {
      step[key] = value;
    }
  }
  return step;
}

// Starts from question_step with a categorical question. The changes here are only assigned, so
// kMissing would not remove a member the way it does in question_step.
json categorical(json options, json changes = json::object()) {
  json step = question_step({{"question_type", "categorical"},
                             {"question", "Which power source do you prefer?"},
                             {"topic", "power_source"},
                             {"options", std::move(options)}});
  for (auto& [key, value] : changes.items()) step[key] = value;
  return step;
}

// Turns the outcome into a string so a table can compare it directly, with "" for an accepted
// step. Only DuvizirerFailure is caught; another exception escapes and fails the test.
std::string failure_of(const json& data) {
  try {
    normalize_duvizirer_result(data);
  } catch (const DuvizirerFailure& e) {
    return e.what();
  }
  return "";
}

const json kMissing = json(json::value_t::discarded);

TEST(DuvizirerNormalize, RefusesQuestionsThatAreNotOneDetail) {
  struct Case {
    const char* name;
    json data;
    const char* message;  // "" = accepted
  };
  // The rows store only pointers into these strings, so the strings have to live as long as the
  // table does.
  const std::string combined = "The duvizirer combined more than one requested detail.";
  const std::string one = "The duvizirer must return exactly one complete question.";
  const std::string list = "The duvizirer returned a list instead of one question.";
  // Some rows also fix the kind of check. The number 42 is read as text and fails for want of a
  // question mark, while an array is refused as not being text. "What is your budget?\n" would be
  // fine once trimmed, so line feeds must be looked for in the text as it came. The passing rows
  // mark the limits: a digit without a list mark, a point inside 2.5, a hyphen without spaces, and
  // "how" inside "somehow".
  const std::vector<Case> cases = {
      {"empty", question_step({{"question", ""}}), "The model returned an empty question."},
      {"blank", question_step({{"question", " \t "}}), "The model returned an empty question."},
      {"null", question_step({{"question", nullptr}}), "The model returned an empty question."},
      {"missing", question_step({{"question", kMissing}}), "The model returned an empty question."},
      {"two questions", question_step({{"question", "Budget? Or range?"}}), one.c_str()},
      {"no question mark", question_step({{"question", "What is your budget"}}), one.c_str()},
      {"mark not at end", question_step({{"question", "Budget? roughly"}}), one.c_str()},
      {"a number", question_step({{"question", 42}}), one.c_str()},
      {"an array", question_step({{"question", json::array({"a?"})}}),
       "The duvizirer returned a \"question\" member that is not text."},
      {"trailing line feed", question_step({{"question", "What is your budget?\n"}}),
       "The duvizirer returned a multi-line questionnaire."},
      {"inner line feed", question_step({{"question", "What is\nyour budget?"}}),
       "The duvizirer returned a multi-line questionnaire."},
      {"dash between spaces", question_step({{"question", "What is your budget - roughly?"}}),
       list.c_str()},
      {"numbered", question_step({{"question", "1. What is your budget?"}}), list.c_str()},
      {"paren number", question_step({{"question", "Pick 2) the cheaper one?"}}), list.c_str()},
      {"bullet", question_step({{"question", "Which one: • cheap?"}}), list.c_str()},
      {"size and what colour",
       question_step({{"question", "What size and what colour do you want?"}}), combined.c_str()},
      {"how big and how heavy", question_step({{"question", "How big is it, and how heavy?"}}),
       combined.c_str()},
      {"which which", question_step({{"question", "Which brand or which model do you like?"}}),
       combined.c_str()},
      {"also do", question_step({{"question", "Is it new, also do you need a case?"}}),
       combined.c_str()},
      {"upper case", question_step({{"question", "WHAT size AND WHAT colour?"}}), combined.c_str()},
      {"for 2 people passes", question_step({{"question", "Is it for 2 people?"}}), ""},
      {"decimal passes", question_step({{"question", "Is 2.5 kg the limit?"}}), ""},
      {"hyphenated word passes", question_step({{"question", "Is a long-range model needed?"}}),
       ""},
      {"somehow is not how", question_step({{"question", "How would you somehow use it?"}}), ""},
      {"non-latin passes", question_step({{"question", "Wie groß ist das Budget?"}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.data), c.message) << c.name;
}

// A topic is lowered to a-z, 0-9 and underscores, with each run of other characters becoming one
// underscore and none left at the ends. "--Budget--Range  2--" gives "budget_range_2". In "Größe"
// the two letters outside ASCII stand side by side, so they give a single underscore: "gr_e".
TEST(DuvizirerNormalize, QuestionTypesAndTopics) {
  struct Case {
    const char* name;
    json data;
    const char* message;
    const char* topic;  // expected when accepted
    const char* type;
  };
  const std::string no_topic = "The duvizirer did not identify the question topic.";
  const std::string bad_type = "The duvizirer returned an invalid question type.";
  // The type "none" is allowed by the schema, where a final step needs it, but is refused for a
  // question. A missing type falls back to open_text, while an unknown one is refused and not
  // replaced.
  const std::vector<Case> cases = {
      {"none refused", question_step({{"question_type", "none"}}), bad_type.c_str(), "", ""},
      {"unknown refused", question_step({{"question_type", "text"}}), bad_type.c_str(), "", ""},
      {"missing is open_text", question_step({{"question_type", kMissing}}), "", "budget",
       "open_text"},
      {"case and blanks", question_step({{"question_type", " NUMERIC "}}), "", "budget", "numeric"},
      {"date", question_step({{"question_type", "date"}}), "", "budget", "date"},
      {"topic words", question_step({{"topic", "Intended Use!"}}), "", "intended_use", "numeric"},
      {"topic runs", question_step({{"topic", "--Budget--Range  2--"}}), "", "budget_range_2",
       "numeric"},
      {"topic non-ascii", question_step({{"topic", "Größe"}}), "", "gr_e", "numeric"},
      {"topic punctuation only", question_step({{"topic", "?!-"}}), no_topic.c_str(), "", ""},
      {"topic empty", question_step({{"topic", ""}}), no_topic.c_str(), "", ""},
      {"topic missing", question_step({{"topic", kMissing}}), no_topic.c_str(), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(c.data), c.message) << c.name;
    // A refused row would throw again in the call below, so its fields are not read.
    if (*c.message) continue;
    const auto step = normalize_duvizirer_result(c.data);
    EXPECT_EQ(step["topic"], c.topic) << c.name;
    EXPECT_EQ(step["question_type"], c.type) << c.name;
  }
}

// The list is first limited to six entries, then entries without usable text are dropped, and only
// then are the remaining ones counted. The rows fix this order, since another one would give
// different results.
TEST(DuvizirerNormalize, OptionsAndLabels) {
  struct Case {
    const char* name;
    json data;
    const char* message;
    std::vector<std::pair<std::string, std::string>> options;  // (label, text) when accepted
  };
  // Leaves out a member given as kMissing but keeps a null one. Both kinds of label must lead to a
  // letter chosen by the normalizer.
  const auto opt = [](json label, json text) {
    json o = json::object();
    if (!label.is_discarded()) o["label"] = label;
    if (!text.is_discarded()) o["text"] = text;
    return o;
  };
  const std::string two = "A categorical question must contain at least two choices.";
  const std::string none = "Open-ended numeric, date, and text questions must not contain choices.";
  // A missing label gets the letter of the entry's place in the list as received, not of its place
  // among those kept. In the second row the blank option Y is dropped, yet "Battery" stays in
  // third place and becomes C. Entries that aren't objects also use up a letter, so two of them
  // push the next labels to C and D. A label is trimmed and then cut to eight characters: "Option
  // ABCDEFGH" becomes "Option A".
  const std::vector<Case> cases = {
      {"seven options keep six",
       categorical({opt("A", "1"), opt("B", "2"), opt("C", "3"), opt("D", "4"), opt("E", "5"),
                    opt("F", "6"), opt("G", "7")}),
       "",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}, {"F", "6"}}},
      {"letter follows the position even after a drop",
       categorical({opt("X", "Gas"), opt("Y", "  "), opt(kMissing, "Battery")}),
       "",
       {{"X", "Gas"}, {"C", "Battery"}}},
      {"empty label gets the letter",
       categorical({opt("", "Gas"), opt(nullptr, "Battery")}),
       "",
       {{"A", "Gas"}, {"B", "Battery"}}},
      {"label trimmed and cut",
       categorical({opt("  Option ABCDEFGH ", "Gas"), opt("B", "x")}),
       "",
       {{"Option A", "Gas"}, {"B", "x"}}},
      {"text collapsed",
       categorical({opt("A", "  Gas \n  powered "), opt("B", "x")}),
       "",
       {{"A", "Gas powered"}, {"B", "x"}}},
      {"non-objects skipped but counted",
       categorical({"Gas", 3, opt(kMissing, "Battery"), opt(kMissing, "Hybrid")}),
       "",
       {{"C", "Battery"}, {"D", "Hybrid"}}},
      {"numbers as text",
       categorical({opt("A", 1), opt("B", 2.5)}),
       "",
       {{"A", "1"}, {"B", "2.5"}}},
      {"empty texts dropped before the count",
       categorical({opt("A", "Gas"), opt("B", " ")}),
       two.c_str(),
       {}},
      {"one option", categorical({opt("A", "Gas")}), two.c_str(), {}},
      {"null options", categorical(nullptr), two.c_str(), {}},
      {"seventh option never counts",
       categorical({opt("A", "Gas"), opt("B", ""), opt("C", ""), opt("D", ""), opt("E", ""),
                    opt("F", ""), opt("G", "Battery")}),
       two.c_str(),
       {}},
      {"options not a list",
       categorical("A, B"),
       "The duvizirer returned options that are not a list.",
       {}},
      {"numeric with options", question_step({{"options", {opt("A", "100")}}}), none.c_str(), {}},
      {"numeric with only empty options", question_step({{"options", {opt("A", " ")}}}), "", {}},
      {"date with missing options",
       question_step({{"question_type", "date"}, {"options", kMissing}}),
       "",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(c.data), c.message) << c.name;
    if (*c.message) continue;
    // Collected as pairs so that one comparison covers the number of options, their order and both
    // texts.
    std::vector<std::pair<std::string, std::string>> seen;
    const auto step = normalize_duvizirer_result(c.data);
    for (const auto& o : step["options"]) {
      seen.emplace_back(o["label"], o["text"]);
    }
    EXPECT_EQ(seen, c.options) << c.name;
  }
}

// These members are repaired rather than refused, so every row must be accepted and only the
// changed field is compared.
TEST(DuvizirerNormalize, ReasonsAllowsCustomAndCuts) {
  struct Case {
    const char* name;
    json data;
    const char* field;
    json expected;
  };
  // 601 characters with the mark at the very end. The rule about the question mark is applied
  // before the cut to 500, so the question is accepted although the stored text has lost its mark.
  const std::string long_question = std::string(600, 'x') + "?";
  // A reason ends at its first question mark and gets a period if it has no closing mark: "Why?
  // Because it matters" becomes "Why.". If nothing is left it stays empty, without a lone period.
  // The cut to 300 comes after that, so 400 letters and a period leave 300 letters and no period.
  // For allows_custom a missing member means true but null means false.
  const std::vector<Case> cases = {
      {"reason cut at question mark", question_step({{"reason", "Why? Because it matters"}}),
       "reason", "Why."},
      {"reason with bang kept", question_step({{"reason", "It matters!"}}), "reason",
       "It matters!"},
      {"reason empty", question_step({{"reason", ""}}), "reason", ""},
      {"reason only a question mark", question_step({{"reason", "  ? more"}}), "reason", ""},
      {"reason collapsed, period added", question_step({{"reason", " Budget \n  matters "}}),
       "reason", "Budget matters."},
      {"reason cut to 300", question_step({{"reason", std::string(400, 'r') + "."}}), "reason",
       std::string(300, 'r')},
      {"allows_custom missing", question_step({{"allows_custom", kMissing}}), "allows_custom",
       true},
      {"allows_custom false", question_step({{"allows_custom", false}}), "allows_custom", false},
      {"allows_custom null", question_step({{"allows_custom", nullptr}}), "allows_custom", false},
      {"question collapsed", question_step({{"question", "  What   is your\tbudget?  "}}),
       "question", "What is your budget?"},
      {"question cut to 500 without its mark", question_step({{"question", long_question}}),
       "question", std::string(500, 'x')},
      {"topic cut to 120", question_step({{"topic", std::string(150, 't')}}), "topic",
       std::string(120, 't')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_duvizirer_result(c.data)[c.field], c.expected) << c.name;
  }
}

// The input type sorts its members by name, so the order seen in the output is the normalizer's
// own and not a copy of the input's. The status is trimmed and lowered first, so " Question " and
// "FINAL" are both understood.
TEST(DuvizirerNormalize, FormsKeepTheirMemberOrder) {
  const auto question = normalize_duvizirer_result(
      categorical({{{"label", "A"}, {"text", "Gas"}}, {{"label", "B"}, {"text", "Battery"}}},
                  {{"status", " Question "}}));
  EXPECT_EQ(to_json_text(question),
            R"({"status": "question", "topic": "power_source", "question_type": "categorical", )"
            R"("question": "Which power source do you prefer?", "options": [{"label": "A", )"
            R"("text": "Gas"}, {"label": "B", "text": "Battery"}], "allows_custom": true, )"
            R"("reason": "Budget shapes the choice."})");
  // A final step keeps only its status, prompt and summary. The topic given here must vanish
  // without causing a refusal.
  const auto final_step = normalize_duvizirer_result({{"status", "FINAL"},
                                                      {"topic", "ignored"},
                                                      {"final_prompt", "  Write a plan.  "},
                                                      {"summary", " One line. "}});
  EXPECT_EQ(to_json_text(final_step),
            R"({"status": "final", "final_prompt": "Write a plan.", "summary": "One line."})");
}

// A status that is missing, null or unknown gets one message, but an object gets another, because
// it can't be read as text at all. The prompt is required in a final step and the summary is not.
TEST(DuvizirerNormalize, FinalFormAndStatus) {
  struct Case {
    const char* name;
    json data;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty prompt",
       {{"status", "final"}, {"final_prompt", "  "}},
       "The model returned an empty final prompt."},
      {"missing prompt", {{"status", "final"}}, "The model returned an empty final prompt."},
      {"summary missing is fine", {{"status", "final"}, {"final_prompt", "Do it."}}, ""},
      {"unknown status", question_step({{"status", "maybe"}}),
       "The model returned an invalid status."},
      {"missing status", question_step({{"status", kMissing}}),
       "The model returned an invalid status."},
      {"null status", question_step({{"status", nullptr}}),
       "The model returned an invalid status."},
      {"object status", question_step({{"status", json::object()}}),
       "The duvizirer returned a \"status\" member that is not text."},
      {"not an object", json::array(), "The model response was not a JSON object."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.data), c.message) << c.name;

  // The euro sign takes three bytes, so this is 30001 characters in 30005 bytes. The limit counts
  // characters: the result keeps one whole euro sign after the 29999 letters, where a cut by bytes
  // would have split the sign in the middle.
  const std::string prompt = std::string(29999, 'p') + "\xE2\x82\xAC\xE2\x82\xAC";
  const auto cut = normalize_duvizirer_result({{"status", "final"}, {"final_prompt", prompt}});
  EXPECT_EQ(code_point_length(cut["final_prompt"].get<std::string>()), 30000u);
  // A missing summary comes back as an empty string, so readers of a final step find the member
  // present.
  EXPECT_EQ(cut["summary"], "");
}

// The object may stand alone, in a code fence or among prose. Valid JSON of another kind, such as
// [1, 2] or 42, is refused as not being an object, which is a different message from text that
// holds no JSON.
TEST(DuvizirerParse, FindsTheJsonObject) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<json> expected;  // nullopt: a failure
    std::string message;           // its message, or its prefix for reader failures
  };
  const json obj = {{"a", 1}};
  // In "} then {" both braces exist but in the wrong order, so nothing lies between them to parse.
  // "x {[1]} y" has braces around an array, which is no valid object and must not be taken for
  // one. In the last row the stray byte inside the string comes back as the replacement character,
  // and the rest of the object survives.
  const std::vector<Case> cases = {
      {"plain", R"({"a": 1})", obj, ""},
      {"blanks", "\n  {\"a\": 1}\t ", obj, ""},
      {"fenced json", "```json\n{\"a\": 1}\n```", obj, ""},
      {"fenced JSON upper", "```JSON {\"a\": 1}```", obj, ""},
      {"fenced plain", "```\n{\"a\": 1}\n  ```", obj, ""},
      {"prose around", "Sure! Here it is: {\"a\": 1} Hope that helps.", obj, ""},
      {"prose inside fence", "```json\nStep: {\"a\": 1}\n```", obj, ""},
      {"array", "[1, 2]", std::nullopt, "The model response was not a JSON object."},
      {"string", "\"text\"", std::nullopt, "The model response was not a JSON object."},
      {"number", "42", std::nullopt, "The model response was not a JSON object."},
      {"no brace", "I cannot help with that.", std::nullopt, "The model did not return JSON."},
      {"empty", "", std::nullopt, "The model did not return JSON."},
      {"only a fence", "```", std::nullopt, "The model did not return JSON."},
      {"closing before opening", "} then {", std::nullopt, "The model did not return JSON."},
      {"bad inner json", "x {\"a\": } y", std::nullopt, "[json.exception.parse_error"},
      {"inner array parses", "x {[1]} y", std::nullopt, "[json.exception.parse_error"},
      {"invalid utf-8", "\xFF\xFE {\"a\": \"\xC3\"}", json{{"a", "\xEF\xBF\xBD"}}, ""},
  };
  for (const auto& c : cases) {
    try {
      const json value = parse_json_object(c.text);
      ASSERT_TRUE(c.expected.has_value()) << c.name << " parsed";
      EXPECT_EQ(value, *c.expected) << c.name;
    } catch (const DuvizirerFailure& e) {
      ASSERT_FALSE(c.expected.has_value()) << c.name << ": " << e.what();
      // Only as many characters as the expected text has are compared, so the JSON library's own
      // wording after its prefix is left open.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.name;
      // The message may quote part of a broken reply, and it is later placed in the JSON sent to
      // the model, so it has to be valid UTF-8 itself.
      EXPECT_TRUE(is_valid_utf8(e.what())) << c.name;
    }
  }
}

TEST(DuvizirerTurn, InstructionFollowsTheAnswerCount) {
  const Settings defaults;
  const std::string ask = "Ask exactly one material duvizircation. Do not finalize yet.";
  const std::string maybe =
      "Ask one question only if a material detail is still missing; otherwise finalize.";
  const std::string more = "Ask exactly one additional material duvizircation before finalizing.";
  const std::string stop = "The maximum has been reached. Return the final prompt now.";
  // Runs past both limits, 5 and 10, and one step beyond the maximum, so a check for exactly 10
  // instead of 10 or more would be caught.
  for (std::size_t n = 0; n <= 11; ++n) {
    for (bool force : {false, true}) {
      // The order of the choices matters. The maximum wins over force_more, and below the minimum
      // the flag changes nothing, so it counts only from 5 to 9 answers: at 7 it turns "ask only
      // if needed" into "ask one more".
      const std::string expected = n >= 10 ? stop : n < 5 ? ask : force ? more : maybe;
      EXPECT_EQ(turn_instruction(defaults, n, force), expected) << n << " " << force;
    }
  }
}

TEST(DuvizirerTurn, StateIsOneLineInItsOrder) {
  Settings settings;
  ClarifyRequest request;
  request.original_question = "Plan a trip";
  // The first literal is split after its bytes because a hex escape runs on through every hex
  // digit, and the "be" of "ber" would be read as part of it. The third answer has no topic and
  // the fourth repeats one, so four answers give only two answered topics.
  request.answers = {{"Budget?",
                      "\xC3\x9C"
                      "ber 500 \xE2\x82\xAC",
                      "budget", "numeric"},
                     {"Where to?", "Rome\nor Milan", "destination", "open_text"},
                     {"Anything else?", "no", "", "open_text"},
                     {"Budget again?", "same", "budget", "numeric"}};
  request.model = "gpt-5.4-mini";
  // The line feed in "Rome\nor Milan" must appear as an escape, which keeps the state on one line,
  // while letters outside ASCII are written as they are. Four answers are still below the minimum
  // of 5, hence the instruction to ask.
  EXPECT_EQ(to_json_text(build_turn_state(settings, request)),
            R"({"original_question": "Plan a trip", "answers": [{"question": "Budget?", )"
            "\"answer\": \"\xC3\x9C"
            "ber 500 \xE2\x82\xAC\", "
            R"("topic": "budget", "question_type": "numeric"}, {"question": "Where to?", )"
            R"("answer": "Rome\nor Milan", "topic": "destination", "question_type": "open_text"}, )"
            R"({"question": "Anything else?", "answer": "no", "topic": "", "question_type": )"
            R"("open_text"}, {"question": "Budget again?", "answer": "same", "topic": "budget", )"
            R"("question_type": "numeric"}], "answered_topics": ["budget", "destination"], )"
            R"("questions_answered": 4, "minimum_questions": 5, "maximum_questions": 10, )"
            R"("instruction_for_this_turn": "Ask exactly one material duvizircation. Do not )"
            R"(finalize yet."})");

  // 499 letters, one accented letter and "tail" make 504 characters. The note is cut to 500
  // characters, so the accented letter is kept with both its bytes, 501 bytes in all, and "tail"
  // is lost.
  const std::string note = std::string(499, 'n') + "\xC3\xA9" + "tail";
  const auto repaired = build_turn_state(settings, request, note);
  std::vector<std::string> keys;
  for (const auto& [key, _] : repaired.items()) keys.push_back(key);
  // The two repair members are added behind the others and appear only when a note is given, as
  // the text compared above shows.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "original_question", "answers", "answered_topics", "questions_answered",
                      "minimum_questions", "maximum_questions", "instruction_for_this_turn",
                      "validation_error_from_previous_attempt", "repair_instruction"}));
  EXPECT_EQ(repaired["validation_error_from_previous_attempt"], std::string(499, 'n') + "\xC3\xA9");
  EXPECT_EQ(repaired["repair_instruction"], "Correct the error and return one valid step only.");
}

// The order is by code point and not by a language's alphabet: A is 65, a is 97, z is 122 and ä is
// 228, so "ärger" comes last. "Alpha" and "alpha" count as two topics, because the state takes
// topics as the answers give them.
TEST(DuvizirerTurn, TopicsSortByCodePoint) {
  ClarifyRequest request;
  request.answers = {{"a?", "x", "zeta", "open_text"},
                     {"b?", "x", "\xC3\xA4rger", "open_text"},
                     {"c?", "x", "Alpha", "open_text"},
                     {"d?", "x", "alpha", "open_text"}};
  const auto state = build_turn_state(Settings{}, request);
  EXPECT_EQ(state["answered_topics"], ordered_json({"Alpha", "alpha", "zeta", "\xC3\xA4rger"}));
}

TEST(DuvizirerSchema, ListsTheNineMembersInOrderStrictly) {
  const auto& schema = DUVIZIRER_JSON_SCHEMA;
  std::vector<std::string> names;
  // The order can be checked because the schema is held in a type that keeps members as they were
  // written.
  for (const auto& [name, _] : schema["properties"].items()) names.push_back(name);
  const std::vector<std::string> expected = {"status",   "topic",        "question_type",
                                             "question", "options",      "allows_custom",
                                             "reason",   "final_prompt", "summary"};
  EXPECT_EQ(names, expected);
  // The engine sends this schema in strict mode, which calls for all members to be listed as
  // required and for others to be forbidden. A member added to the properties must therefore be
  // added here as well.
  EXPECT_EQ(schema["required"], ordered_json(expected));
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(
      to_json_text(schema["properties"]["question_type"]),
      R"({"type": "string", "enum": ["categorical", "open_text", "numeric", "date", "none"]})");
  // The limit of six options is the same as the one the normalizer applies. If one of them
  // changes, the other has to follow, or options allowed by the schema would be dropped.
  EXPECT_EQ(to_json_text(schema["properties"]["options"]),
            R"({"type": "array", "maxItems": 6, "items": {"type": "object", "properties": )"
            R"({"label": {"type": "string"}, "text": {"type": "string"}}, "required": ["label", )"
            R"("text"], "additionalProperties": false}})");
  EXPECT_EQ(schema["properties"]["allows_custom"]["type"], "boolean");
}

TEST(DuvizirerInstructions, KeepTheirShape) {
  const std::string text(DUVIZIRER_INSTRUCTIONS);
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind("You are Pellora, a strict one-step-at-a-time prompt-refinement engine.", 0),
            0u);
  EXPECT_EQ(text.back(), '}');
  // A carriage return would mean that the text had picked up Windows line endings, which would
  // then also be sent to the model.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The phrase is compared with its indent and line feed, so reflowing the paragraph breaks this
  // check even if the words stay the same.
  EXPECT_NE(text.find("   question marks. A user must be able to answer with one value or one "
                      "choice.\n"),
            std::string::npos);
  EXPECT_NE(text.find("11. The `topic` must be a short stable identifier such as `budget`,\n"
                      "    `intended_use`, `location`, `priority`, or `output_format`.\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"summary\": \"One sentence describing what was duvizired\"\n}"),
            std::string::npos);
  // The line feed in front ties each number to the start of a line and keeps "1. " from being
  // found inside "11. ". Numbers above 17 are not looked for, so a rule added at the end needs a
  // higher limit here to be covered.
  for (int item = 1; item <= 17; ++item) {
    EXPECT_NE(text.find("\n" + std::to_string(item) + ". "), std::string::npos) << item;
  }
}

}  // namespace
}  // namespace pellora::backend
