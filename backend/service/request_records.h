#pragma once
// The request bodies of POST /clarify and POST /chat/stream, and their validation.
// Each member is tested for its JSON type, then its bounds on the value as received (code
// points / entries), then trimmed or lower-cased and checked against its rule. Unknown members
// are ignored; null is refused. Failures are collected into a 422 "detail" array whose entries
// are {"loc": [...], "msg": text, "type": text, "input": value received}.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/settings.h"
#include "backend/service/pruned_json.h"

namespace pellora::backend {

struct AnswerInput {
  std::string question;
  std::string answer;
  std::string topic;
  std::string question_type = "open_text";
};

struct ClarifyRequest {
  std::string original_question;
  std::vector<AnswerInput> answers;
  bool force_more = false;
  std::string model;
  std::string about_user;  // empty: not given
};

struct ChatMessageInput {
  std::string role;  // "user" or "assistant"
  std::string content;
};

struct AttachmentInput {
  std::string filename;
  std::string mime_type = "application/octet-stream";
  std::string data_base64;
};

struct ChatRequest {
  std::vector<ChatMessageInput> messages;
  std::string model;
  bool web_search = true;
  std::string response_length = "balanced";
  std::vector<AttachmentInput> attachments;
  std::string about_user;    // empty: not given
  std::string answer_style;  // empty: not given
};

// Bound of "about_user" and "answer_style", in code points.
inline constexpr std::size_t MAX_USER_TEXT_CODE_POINTS = 2000;

// Deepest nesting of arrays and objects that a body may have.
inline constexpr int MAX_BODY_NESTING = 64;

// A refused body: `detail` is the 422 array.
struct ValidationError : std::runtime_error {
  explicit ValidationError(nlohmann::ordered_json detail_array)
      : std::runtime_error("request validation failed"), detail(std::move(detail_array)) {}
  nlohmann::ordered_json detail;
};

// Parses the raw body (UTF-8 JSON text), in linear time, into as much of a JSON tree as the
// validation below reads (see pruned_json.h); throws ValidationError for an empty body, invalid
// UTF-8, nesting deeper than MAX_BODY_NESTING or malformed JSON.
PrunedJson parse_request_body(std::string_view body);

// Validate a parsed body (a whole tree, or the part parse_request_body kept); throw
// ValidationError.
ClarifyRequest validate_clarify_request(const nlohmann::json& body, const Settings& settings);
ClarifyRequest validate_clarify_request(const PrunedJson& body, const Settings& settings);
ChatRequest validate_chat_request(const nlohmann::json& body, const Settings& settings);
ChatRequest validate_chat_request(const PrunedJson& body, const Settings& settings);

// parse_request_body + validate.
ClarifyRequest parse_clarify_request(std::string_view body, const Settings& settings);
ChatRequest parse_chat_request(std::string_view body, const Settings& settings);

}  // namespace pellora::backend
