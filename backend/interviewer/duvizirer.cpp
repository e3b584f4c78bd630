// One duvizirer step: the turn state, up to three model attempts with a repair note, the
// post-checks and the priced step body.
#include "backend/interviewer/duvizirer.h"

#include <exception>
#include <set>
#include <string>

#include "backend/base/http_error.h"
#include "backend/base/json_text.h"
#include "backend/base/log.h"
#include "backend/base/text.h"
#include "backend/service/pricing.h"
#include "backend/upstream/openai_client.h"
#include "backend/upstream/openai_failure.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Runs one interview turn against the model and returns either the next question or the final
// prompt, with usage and price added. Each attempt turns the request and the last failure into a
// turn state, wraps it in a request body with the JSON schema, sends it, then normalises the
// answer and checks it against the answers so far. A refused answer becomes the repair note of the
// next attempt, while a service failure ends the turn at once with an HttpError. Nothing is kept
// between calls; within one call the loop carries the note, the last failure and the token totals.
ordered_json string_property() {
  return ordered_json{{"type", "string"}};
}

ordered_json build_schema() {
  ordered_json option;
  option["type"] = "object";
  option["properties"] = ordered_json{{"label", string_property()}, {"text", string_property()}};
  option["required"] = ordered_json::array({"label", "text"});
  option["additionalProperties"] = false;

  ordered_json properties;
  properties["status"] = ordered_json{{"type", "string"}, {"enum", {"question", "final"}}};
  properties["topic"] = string_property();
  // "none" is meant for the final form; normalize_question refuses it for a question.
  properties["question_type"] = ordered_json{
      {"type", "string"}, {"enum", {"categorical", "open_text", "numeric", "date", "none"}}};
  properties["question"] = string_property();
  // Six is also the number of items normalize_options looks at and has letters for, so a larger
  // limit here alone would only lose the extra choices there.
  properties["options"] = ordered_json{{"type", "array"}, {"maxItems", 6}, {"items", option}};
  properties["allows_custom"] = ordered_json{{"type", "boolean"}};
  properties["reason"] = string_property();
  properties["final_prompt"] = string_property();
  properties["summary"] = string_property();

  ordered_json schema;
  schema["type"] = "object";
  schema["properties"] = properties;
  // Strict structured output wants every property listed as required, so the list is built from
  // the properties themselves and a new one cannot be left out. Members that do not apply to a
  // step are therefore sent empty, not omitted.
  schema["required"] = ordered_json::array();
  for (const auto& [name, _] : properties.items()) schema["required"].push_back(name);
  schema["additionalProperties"] = false;
  return schema;
}

// The failure of one attempt: its kind (for the log) and its text (the repair note).
struct AttemptFailure {
  std::string kind;
  std::string text;
  std::string upstream_request_id{};
};

// Call this only from inside a catch block: the bare throw re-raises the exception being handled
// and would terminate the program if there were none. DuvizirerFailure has to be caught before
// std::exception, its base, or it would be logged as a RuntimeError.
AttemptFailure describe_current_failure() {
  try {
    throw;
  } catch (const OpenAIError& e) {
    return {e.kind, e.what(), e.upstream_request_id};
  } catch (const DuvizirerFailure& e) {
    return {"DuvizirerValidationError", e.what()};
  } catch (const std::exception& e) {
    return {"RuntimeError", e.what()};
  } catch (...) {
    return {"RuntimeError", "Unknown failure."};
  }
}

// The step after normalisation must also fit the interview so far.
void post_check(const Settings& settings, const ClarifyRequest& request,
                const std::set<std::string>& answered_topics, const ordered_json& step) {
  // n counts the answers already given, without the step under test. With a minimum of 2 and a
  // maximum of 5, a final step passes from n = 2 on and a question passes up to n = 4.
  const std::size_t n = request.answers.size();
  const auto minimum = static_cast<std::size_t>(settings.min_ai_questions);
  const auto maximum = static_cast<std::size_t>(settings.max_ai_questions);
  if (step["status"] == "final") {
    if (n < minimum) {
      throw DuvizirerFailure("Pellora must ask at least " +
                             std::to_string(settings.min_ai_questions) +
                             " useful questions before finalizing.");
    }
    // The final form has no topic or question member, so it must leave before the lookups below.
    return;
  }
  if (n >= maximum) {
    throw DuvizirerFailure("Pellora must finalize after the maximum question count.");
  }
  // The match is exact. The step's topic is already normalised ("Power source" became
  // "power_source"), so an answer's topic is recognised only when it has that same form.
  if (answered_topics.count(step["topic"].get<std::string>())) {
    throw DuvizirerFailure("Pellora repeated a topic that was already answered.");
  }
  // Comparing fingerprints ignores case, punctuation and spacing: "What is your budget?" and "what
  // is  your BUDGET" both become "what is your budget".
  const std::string asked = question_fingerprint(step["question"].get<std::string>());
  for (const auto& answer : request.answers) {
    if (question_fingerprint(answer.question) == asked) {
      throw DuvizirerFailure("Pellora repeated a previous question.");
    }
  }
}

}  // namespace

const ordered_json DUVIZIRER_JSON_SCHEMA = build_schema();

// The order of the tests sets their priority, and the limits are those post_check enforces. With a
// minimum of 2 and a maximum of 5, 5 answers ask for the final prompt even when force_more is set,
// 1 answer asks for a question, and 3 answers leave the choice to the model unless force_more is
// set.
std::string turn_instruction(const Settings& settings, std::size_t answers, bool force_more) {
  if (answers >= static_cast<std::size_t>(settings.max_ai_questions)) {
    return "The maximum has been reached. Return the final prompt now.";
  }
  if (answers < static_cast<std::size_t>(settings.min_ai_questions)) {
    return "Ask exactly one material duvizircation. Do not finalize yet.";
  }
  if (force_more) return "Ask exactly one additional material duvizircation before finalizing.";
  return "Ask one question only if a material detail is still missing; otherwise finalize.";
}

ordered_json build_turn_state(const Settings& settings, const ClarifyRequest& request,
                              const std::string& repair_note) {
  ordered_json answers = ordered_json::array();
  std::set<std::string> topics;  // UTF-8 byte order is code-point order
  for (const auto& a : request.answers) {
    ordered_json entry;
    entry["question"] = a.question;
    entry["answer"] = a.answer;
    entry["topic"] = a.topic;
    entry["question_type"] = a.question_type;
    answers.push_back(std::move(entry));
    if (!a.topic.empty()) topics.insert(a.topic);
  }
  ordered_json state;
  state["original_question"] = request.original_question;
  if (!request.about_user.empty()) state[KNOWN_ABOUT_THE_USER] = request.about_user;
  state["answers"] = std::move(answers);
  // The set becomes a sorted array without duplicates or empty topics.
  state["answered_topics"] = ordered_json(topics);
  state["questions_answered"] = request.answers.size();
  state["minimum_questions"] = settings.min_ai_questions;
  state["maximum_questions"] = settings.max_ai_questions;
  state["instruction_for_this_turn"] =
      turn_instruction(settings, request.answers.size(), request.force_more);
  if (!repair_note.empty()) {
    state["validation_error_from_previous_attempt"] =
        cut_code_points(repair_note, REPAIR_NOTE_LENGTH);
    state["repair_instruction"] = REPAIR_INSTRUCTION;
  }
  return state;
}

ordered_json duvizirer_request_body(const std::string& model, const ordered_json& turn_state) {
  ordered_json format;
  format["type"] = "json_schema";
  format["name"] = "duvizirer_step";
  format["strict"] = true;
  format["schema"] = DUVIZIRER_JSON_SCHEMA;
  ordered_json body;
  body["model"] = model;
  std::string instructions(DUVIZIRER_INSTRUCTIONS);
  // The extra sentence depends on the state's own member, so the instructions mention
  // known_about_the_user exactly when the model can find it in the input.
  if (turn_state.contains(KNOWN_ABOUT_THE_USER)) {
    instructions += "\n\n";
    instructions += KNOWN_ABOUT_THE_USER_INSTRUCTION;
  }
  body["instructions"] = std::move(instructions);
  body["input"] = to_json_text(turn_state);
  body["max_output_tokens"] = DUVIZIRER_MAX_OUTPUT_TOKENS;
  body["text"] = ordered_json{{"format", format}};
  return body;
}

ordered_json run_duvizirer(const BackendContext& ctx, const ClarifyRequest& request) {
  const Settings& settings = ctx.settings;
  std::set<std::string> answered_topics;
  for (const auto& a : request.answers) {
    if (!a.topic.empty()) answered_topics.insert(a.topic);
  }
  // Totals over all attempts, so refused answers are reported and priced too: 900 input tokens in
  // a failed first attempt and 1000 in a good second one give 1900.
  long long input_tokens = 0, output_tokens = 0, total_tokens = 0;
  std::string repair_note;
  AttemptFailure last;

  for (int attempt = 1; attempt <= DUVIZIRER_ATTEMPTS; ++attempt) {
    try {
      const ordered_json body =
          duvizirer_request_body(request.model, build_turn_state(settings, request, repair_note));
      json response;
      try {
        response = openai_client(ctx)->create_response(body);
      } catch (const OpenAIError& e) {
        // An unreadable body may be the model's doing: it gets the repair attempts.
        if (e.kind == "APIResponseValidationError") throw;
        // The service's failure, not the model's answer: telling the model cannot mend it, and
        // its text may carry what the model must not see.
        log_error(upstream_failure_message("Duvizirer request failed", e.upstream_request_id),
                  e.kind + ": " + sanitize_utf8(e.what()));
        // The outer HttpError handler passes this on, so no further attempt is made. Without a
        // reason the client is shown the error's kind.
        throw HttpError(502, "The AI service could not answer: " +
                                 (e.reason.empty() ? e.kind : sanitize_utf8(e.reason)));
      }
      // Counted before the answer is checked, because the checks below leave by throwing and the
      // tokens are spent either way.
      const ordered_json usage = usage_dict(response);
      input_tokens += usage["input_tokens"].get<long long>();
      output_tokens += usage["output_tokens"].get<long long>();
      total_tokens += usage["total_tokens"].get<long long>();

      // Tested before parsing: a cut-off answer would otherwise fail as bad JSON, and the note
      // would not tell the model to be shorter. A missing status reads as null and does not match.
      if (response.value("status", json()) == "incomplete") {
        std::string why = "unknown";
        const auto details = response.find("incomplete_details");
        if (details != response.end() && details->is_object() &&
            details->value("reason", json()).is_string()) {
          why = (*details)["reason"].get<std::string>();
        }
        throw DuvizirerFailure("The answer stopped before it was complete (" + why +
                               "): return the whole JSON object, shorter.");
      }
      ordered_json step =
          normalize_duvizirer_result(parse_json_object(response_output_text(response)));
      // Needs the normalised step: only then are the topic and question sure to be present as
      // text.
      post_check(settings, request, answered_topics, step);

      ordered_json totals;
      totals["input_tokens"] = input_tokens;
      totals["output_tokens"] = output_tokens;
      totals["total_tokens"] = total_tokens;
      const json priced = {{"input_tokens", input_tokens},
                           {"output_tokens", output_tokens},
                           {"total_tokens", total_tokens}};
      const bool question = step["status"] == "question";
      step["usage"] = std::move(totals);
      step["credits_used"] = calculate_credits(settings, request.model, priced, 0);
      // With 3 answers given, a new question is number 4, while a final step reports 3.
      step["question_number"] = request.answers.size() + (question ? 1 : 0);
      step["maximum_questions"] = settings.max_ai_questions;
      return step;
    } catch (const HttpError&) {
      throw;  // the service's own refusal (no key): no further attempt
    } catch (...) {
      last = describe_current_failure();
      // The note replaces the previous one, so the model is told only about its latest mistake. It
      // enters the next attempt through build_turn_state.
      repair_note = cut_code_points(sanitize_utf8(last.text), REPAIR_NOTE_LENGTH);
      log_warning("Duvizirer validation attempt " + std::to_string(attempt) +
                  " failed: " + repair_note);
    }
  }
  // Reached only when every attempt was refused. The details of the last failure go to the log;
  // the client gets a general message.
  log_error(upstream_failure_message("Duvizirer request failed after repair attempts",
                                     last.upstream_request_id),
            last.kind + ": " + sanitize_utf8(last.text));
  throw HttpError(502, "Duvizirer could not produce one valid question. Please retry.");
}

}  // namespace pellora::backend
