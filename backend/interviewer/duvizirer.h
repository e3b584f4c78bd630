#pragma once
// The duvizirer engine behind POST /clarify: one interview step per call, rebuilt from the
// request alone (no state between requests). Every function here is safe to call from many
// threads at once; the regular expressions are compiled once and shared read-only.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/base/settings.h"
#include "backend/service/context.h"
#include "backend/service/request_records.h"

namespace pellora::backend {

// The system text of every duvizirer call.
extern const std::string_view DUVIZIRER_INSTRUCTIONS;

// The JSON Schema the model's output must match (strict structured output). Not for use
// during static initialisation.
extern const nlohmann::ordered_json DUVIZIRER_JSON_SCHEMA;

inline constexpr int DUVIZIRER_ATTEMPTS = 3;
inline constexpr int DUVIZIRER_MAX_OUTPUT_TOKENS = 700;
inline constexpr std::size_t REPAIR_NOTE_LENGTH = 500;
inline constexpr const char* REPAIR_INSTRUCTION =
    "Correct the error and return one valid step only.";

// The turn-state member holding what the user told Pellora about themselves (only when given),
// and the sentence the instructions then gain.
inline constexpr const char* KNOWN_ABOUT_THE_USER = "known_about_the_user";
inline constexpr const char* KNOWN_ABOUT_THE_USER_INSTRUCTION =
    "Do not ask for anything already stated in known_about_the_user; use it in the final prompt.";

// A model output that was refused; what() is the message that becomes the repair note.
struct DuvizirerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The sentence for "instruction_for_this_turn" with n answers so far.
std::string turn_instruction(const Settings& settings, std::size_t answers, bool force_more);

// The model's input for one attempt, members in their fixed order ("known_about_the_user" after
// the original question when the request has it). With a non-empty repair note
// the two repair members follow (the note cut to REPAIR_NOTE_LENGTH characters).
nlohmann::ordered_json build_turn_state(const Settings& settings, const ClarifyRequest& request,
                                        const std::string& repair_note = {});

// The body of one structured Responses call for the turn state.
nlohmann::ordered_json duvizirer_request_body(const std::string& model,
                                              const nlohmann::ordered_json& turn_state);

// The model's output text as a JSON object (fences and surrounding prose removed); throws
// DuvizirerFailure.
nlohmann::json parse_json_object(std::string_view text);

// The validated step in question or final form (without the four members clarify adds);
// throws DuvizirerFailure. Members of the wrong JSON type: null counts as missing, a number or
// boolean as its JSON text, an array or object is refused (inside an option it counts as
// missing); "options" other than an array or null is refused.
nlohmann::ordered_json normalize_duvizirer_result(const nlohmann::json& data);

// The form in which two questions are compared for a repeat: lower-cased, every run of \W
// replaced by one space, trimmed.
std::string question_fingerprint(std::string_view question);

// The next duvizirer step (question or final form, then "usage", "credits_used",
// "question_number", "maximum_questions"); throws HttpError 503 (no OpenAI key) or 502 (three
// failed attempts). Logs one WARNING per failed attempt and one ERROR after the third.
nlohmann::ordered_json run_duvizirer(const BackendContext& ctx, const ClarifyRequest& request);

}  // namespace pellora::backend
