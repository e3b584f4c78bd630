#include "backend/service/request_records.h"

#include <optional>

#include "backend/base/text.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Echoed values are cut: a refused 50 MB text helps no one when sent back whole.
constexpr std::size_t ECHO_MAX_CODE_POINTS = 1000;

ordered_json echo(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      ordered_json out = ordered_json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = echo(it.value());
      return out;
    }
    case json::value_t::array: {
      ordered_json out = ordered_json::array();
      for (const auto& item : v) out.push_back(echo(item));
      return out;
    }
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() > ECHO_MAX_CODE_POINTS && code_point_length(s) > ECHO_MAX_CODE_POINTS) {
        return cut_code_points(s, ECHO_MAX_CODE_POINTS);
      }
      return s;
    }
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>();
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

class Collector {
 public:
  void add(const ordered_json& loc, const std::string& msg, const std::string& type,
           ordered_json input) {
    ordered_json entry;
    entry["loc"] = loc;
    entry["msg"] = msg;
    entry["type"] = type;
    entry["input"] = std::move(input);
    errors_.push_back(std::move(entry));
  }
  bool empty() const { return errors_.empty(); }
  std::size_t size() const { return errors_.size(); }
  void throw_if_any() const {
    if (!errors_.empty()) throw ValidationError(errors_);
  }

 private:
  ordered_json errors_ = ordered_json::array();
};

ordered_json child(ordered_json loc, const std::string& key) {
  loc.push_back(key);
  return loc;
}
ordered_json child(ordered_json loc, std::size_t index) {
  loc.push_back(index);
  return loc;
}

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

struct StringRule {
  bool required = false;
  std::size_t min = 0;
  std::size_t max = std::string::npos;
};

// Type, then bounds on the value as received. Returns the received text, or nullopt when the
// member is absent (and not required) or refused.
std::optional<std::string> read_string(const json& obj, const char* key, const ordered_json& loc,
                                       const StringRule& rule, Collector& errors, bool& refused) {
  refused = false;
  const auto it = obj.find(key);
  const ordered_json here = child(loc, key);
  if (it == obj.end()) {
    if (rule.required) {
      errors.add(here, "Field required", "missing", echo(obj));
      refused = true;
    }
    return std::nullopt;
  }
  if (!it->is_string()) {
    errors.add(here, "Input should be a valid string", "string_type", echo(*it));
    refused = true;
    return std::nullopt;
  }
  const auto& s = it->get_ref<const std::string&>();
  if (rule.min > 0 || rule.max != std::string::npos) {
    // A byte count bounds the code-point count from above, so short texts skip the count.
    const std::size_t length =
        (rule.max != std::string::npos && s.size() <= rule.max && rule.min == 0)
            ? 0
            : code_point_length(s);
    if (length < rule.min) {
      errors.add(here, "String should have at least " + plural(rule.min, "character"),
                 "string_too_short", echo(*it));
      refused = true;
      return std::nullopt;
    }
    if (rule.max != std::string::npos && length > rule.max) {
      errors.add(here, "String should have at most " + plural(rule.max, "character"),
                 "string_too_long", echo(*it));
      refused = true;
      return std::nullopt;
    }
  }
  return s;
}

std::optional<bool> read_bool(const json& obj, const char* key, const ordered_json& loc,
                              Collector& errors) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (!it->is_boolean()) {
    errors.add(child(loc, key), "Input should be a valid boolean", "bool_type", echo(*it));
    return std::nullopt;
  }
  return it->get<bool>();
}

// Type and entry-count bounds of an array member; nullptr when absent or refused.
const json* read_list(const json& obj, const char* key, const ordered_json& loc, bool required,
                      std::size_t min, std::size_t max, Collector& errors) {
  const auto it = obj.find(key);
  const ordered_json here = child(loc, key);
  if (it == obj.end()) {
    if (required) errors.add(here, "Field required", "missing", echo(obj));
    return nullptr;
  }
  if (!it->is_array()) {
    errors.add(here, "Input should be a valid list", "list_type", echo(*it));
    return nullptr;
  }
  const std::size_t n = it->size();
  if (n < min) {
    errors.add(here,
               "List should have at least " + plural(min, "item") + " after validation, not " +
                   std::to_string(n),
               "too_short", echo(*it));
    return nullptr;
  }
  if (n > max) {
    errors.add(here,
               "List should have at most " + plural(max, "item") + " after validation, not " +
                   std::to_string(n),
               "too_long", echo(*it));
    return nullptr;
  }
  return &*it;
}

bool require_object(const json& v, const ordered_json& loc, Collector& errors) {
  if (v.is_object()) return true;
  errors.add(loc, "Input should be a valid dictionary or object to extract fields from",
             "model_attributes_type", echo(v));
  return false;
}

std::optional<AnswerInput> read_answer(const json& v, const ordered_json& loc, Collector& errors) {
  if (!require_object(v, loc, errors)) return std::nullopt;
  const std::size_t before = errors.size();
  bool refused = false;
  AnswerInput a;
  if (auto s = read_string(v, "question", loc, {true, 1, 1200}, errors, refused)) {
    a.question = trim_unicode(*s);
  }
  if (auto s = read_string(v, "answer", loc, {true, 1, 3000}, errors, refused)) {
    a.answer = trim_unicode(*s);
  }
  if (auto s = read_string(v, "topic", loc, {false, 0, 120}, errors, refused)) {
    a.topic = trim_unicode(*s);
  }
  if (auto s = read_string(v, "question_type", loc, {false, 0, 40}, errors, refused)) {
    a.question_type = trim_unicode(*s);
  }
  if (errors.size() != before) return std::nullopt;
  return a;
}

std::optional<ChatMessageInput> read_message(const json& v, const ordered_json& loc,
                                             Collector& errors) {
  if (!require_object(v, loc, errors)) return std::nullopt;
  const std::size_t before = errors.size();
  bool refused = false;
  ChatMessageInput m;
  if (auto s = read_string(v, "role", loc, {true, 0, std::string::npos}, errors, refused)) {
    m.role = to_lower_unicode(trim_unicode(*s));
    if (m.role != "user" && m.role != "assistant") {
      errors.add(child(loc, "role"), "role must be user or assistant", "value_error",
                 echo(v.at("role")));
    }
  }
  if (auto s = read_string(v, "content", loc, {false, 0, 100000}, errors, refused)) {
    m.content = *s;
  }
  if (errors.size() != before) return std::nullopt;
  return m;
}

std::optional<AttachmentInput> read_attachment(const json& v, const ordered_json& loc,
                                               Collector& errors) {
  if (!require_object(v, loc, errors)) return std::nullopt;
  const std::size_t before = errors.size();
  bool refused = false;
  AttachmentInput a;
  if (auto s = read_string(v, "filename", loc, {true, 1, 255}, errors, refused)) a.filename = *s;
  if (auto s = read_string(v, "mime_type", loc, {false, 0, 120}, errors, refused)) {
    a.mime_type = *s;
  }
  if (auto s = read_string(v, "data_base64", loc, {true, 1, std::string::npos}, errors, refused)) {
    a.data_base64 = *s;
  }
  if (errors.size() != before) return std::nullopt;
  return a;
}

ordered_json body_loc() {
  return ordered_json::array({"body"});
}

[[noreturn]] void refuse_body(ordered_json loc, const std::string& msg, const std::string& type,
                              const std::string& error) {
  ordered_json detail = ordered_json::array();
  ordered_json entry;
  entry["loc"] = std::move(loc);
  entry["msg"] = msg;
  entry["type"] = type;
  entry["input"] = ordered_json::object();
  if (!error.empty()) entry["ctx"] = ordered_json{{"error", error}};
  detail.push_back(std::move(entry));
  throw ValidationError(std::move(detail));
}

// Nesting depth of arrays and objects outside strings; stops counting past `limit`.
int nesting_depth(std::string_view s, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

json parse_request_body(std::string_view body) {
  std::size_t first = 0;
  while (first < body.size() && (body[first] == ' ' || body[first] == '\t' || body[first] == '\r' ||
                                 body[first] == '\n')) {
    ++first;
  }
  if (first == body.size()) refuse_body(body_loc(), "Field required", "missing", "");
  if (!is_valid_utf8(body)) {
    refuse_body(body_loc(), "JSON decode error", "json_invalid",
                "The request body is not valid UTF-8");
  }
  if (nesting_depth(body, MAX_BODY_NESTING) > MAX_BODY_NESTING) {
    refuse_body(body_loc(), "JSON decode error", "json_invalid",
                "Nesting deeper than " + std::to_string(MAX_BODY_NESTING) + " levels");
  }
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::parse_error& e) {
    ordered_json loc = body_loc();
    loc.push_back(e.byte > 0 ? e.byte - 1 : 0);
    refuse_body(std::move(loc), "JSON decode error", "json_invalid", "Invalid JSON");
  } catch (const json::exception&) {
    // Numbers beyond a double's range land here rather than in parse_error.
    refuse_body(body_loc(), "JSON decode error", "json_invalid", "Number out of range");
  }
}

ClarifyRequest validate_clarify_request(const json& body, const Settings& settings) {
  Collector errors;
  const ordered_json loc = body_loc();
  if (!require_object(body, loc, errors)) errors.throw_if_any();
  ClarifyRequest r;
  r.model = settings.default_model;
  bool refused = false;
  if (auto s = read_string(body, "original_question", loc, {true, 1, 12000}, errors, refused)) {
    r.original_question = trim_unicode(*s);
  }
  const auto answers = body.find("answers");
  if (answers != body.end()) {
    const ordered_json here = child(loc, "answers");
    if (!answers->is_array()) {
      errors.add(here, "Input should be a valid list", "list_type", echo(*answers));
    } else {
      const std::size_t before = errors.size();
      std::size_t index = 0;
      for (const auto& entry : *answers) {
        if (auto a = read_answer(entry, child(here, index), errors)) r.answers.push_back(*a);
        ++index;
      }
      const auto maximum = static_cast<std::size_t>(settings.max_ai_questions);
      if (errors.size() == before && answers->size() > maximum) {
        errors.add(
            here,
            "No more than " + std::to_string(settings.max_ai_questions) + " answers are allowed.",
            "value_error", echo(*answers));
      }
    }
  }
  if (auto b = read_bool(body, "force_more", loc, errors)) r.force_more = *b;
  if (auto s = read_string(body, "model", loc, {}, errors, refused)) r.model = trim_unicode(*s);
  if (auto s = read_string(body, "about_user", loc, {false, 0, MAX_USER_TEXT_CODE_POINTS}, errors,
                           refused)) {
    r.about_user = trim_unicode(*s);
  }
  errors.throw_if_any();
  return r;
}

ChatRequest validate_chat_request(const json& body, const Settings& settings) {
  Collector errors;
  const ordered_json loc = body_loc();
  if (!require_object(body, loc, errors)) errors.throw_if_any();
  ChatRequest r;
  r.model = settings.default_model;
  bool refused = false;
  if (const json* messages = read_list(body, "messages", loc, true, 1, 200, errors)) {
    const ordered_json here = child(loc, "messages");
    std::size_t index = 0;
    for (const auto& entry : *messages) {
      if (auto m = read_message(entry, child(here, index), errors)) r.messages.push_back(*m);
      ++index;
    }
  }
  if (auto s = read_string(body, "model", loc, {}, errors, refused)) r.model = trim_unicode(*s);
  if (auto b = read_bool(body, "web_search", loc, errors)) r.web_search = *b;
  if (auto s = read_string(body, "response_length", loc, {}, errors, refused)) {
    r.response_length = to_lower_unicode(trim_unicode(*s));
    if (r.response_length != "concise" && r.response_length != "balanced" &&
        r.response_length != "detailed") {
      errors.add(child(loc, "response_length"),
                 "response_length must be concise, balanced, or detailed", "value_error",
                 echo(body.at("response_length")));
    }
  }
  if (const json* attachments = read_list(body, "attachments", loc, false, 0, 8, errors)) {
    const ordered_json here = child(loc, "attachments");
    std::size_t index = 0;
    for (const auto& entry : *attachments) {
      if (auto a = read_attachment(entry, child(here, index), errors)) {
        r.attachments.push_back(*a);
      }
      ++index;
    }
  }
  if (auto s = read_string(body, "about_user", loc, {false, 0, MAX_USER_TEXT_CODE_POINTS}, errors,
                           refused)) {
    r.about_user = trim_unicode(*s);
  }
  if (auto s = read_string(body, "answer_style", loc, {false, 0, MAX_USER_TEXT_CODE_POINTS}, errors,
                           refused)) {
    r.answer_style = trim_unicode(*s);
  }
  errors.throw_if_any();
  return r;
}

ClarifyRequest parse_clarify_request(std::string_view body, const Settings& settings) {
  return validate_clarify_request(parse_request_body(body), settings);
}

ChatRequest parse_chat_request(std::string_view body, const Settings& settings) {
  return validate_chat_request(parse_request_body(body), settings);
}

}  // namespace pellora::backend
