#include "backend/service/request_records.h"

#include <limits>
#include <optional>

#include "backend/base/text.h"
#include "backend/service/pruned_json.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Echoed values are cut, so that a refusal stays cheap and small whatever was sent: a string
// keeps its first 1000 characters; an array or object shows its first few entries, with any
// container inside them named only, and a count of the rest. Once the answer has grown past a
// budget, later inputs are cut much shorter. At most MAX_PROBLEMS failures are listed.
constexpr std::size_t ECHO_MAX_CODE_POINTS = 1000;
constexpr std::size_t ECHO_INNER_CODE_POINTS = 100;
constexpr std::size_t ECHO_SHORT_CODE_POINTS = 40;
constexpr std::size_t ECHO_MAX_ENTRIES = 5;
constexpr std::size_t ECHO_FULL_BUDGET_BYTES = 24 * 1024;
constexpr std::size_t MAX_PROBLEMS = 20;

ordered_json cut_text(const std::string& s, std::size_t limit) {
  if (s.size() > limit && code_point_length(s) > limit) return cut_code_points(s, limit);
  return s;
}

// What the body had, where the parse kept only part of it (null: a whole tree).
std::size_t sent_size(const json& v, const PrunedJson* tree) {
  return tree ? tree->size_of(v) : v.size();
}

std::string container_summary(const json& v, const PrunedJson* tree) {
  const std::size_t n = sent_size(v, tree);
  if (v.is_array()) return "[array of " + std::to_string(n) + (n == 1 ? " item]" : " items]");
  return "{object of " + std::to_string(n) + (n == 1 ? " member}" : " members}");
}

ordered_json echo_scalar(const json& v, std::size_t text_limit, const PrunedJson* tree) {
  switch (v.type()) {
    case json::value_t::string:
      return cut_text(v.get_ref<const std::string&>(), text_limit);
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>();
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case json::value_t::number_float:
      return v.get<double>();
    case json::value_t::object:
    case json::value_t::array:
      return container_summary(v, tree);
    default:
      return nullptr;
  }
}

ordered_json echo(const json& v, bool short_form, const PrunedJson* tree) {
  const std::size_t top = short_form ? ECHO_SHORT_CODE_POINTS : ECHO_MAX_CODE_POINTS;
  const std::size_t inner = short_form ? ECHO_SHORT_CODE_POINTS : ECHO_INNER_CODE_POINTS;
  const std::size_t entries = short_form ? 2 : ECHO_MAX_ENTRIES;
  if (v.is_object()) {
    ordered_json out = ordered_json::object();
    std::size_t shown = 0;
    for (auto it = v.begin(); it != v.end() && shown < entries; ++it, ++shown) {
      out[cut_text(it.key(), inner).get<std::string>()] = echo_scalar(it.value(), inner, tree);
    }
    const std::size_t n = sent_size(v, tree);
    if (n > shown) out["..."] = std::to_string(n - shown) + " more";
    return out;
  }
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    std::size_t shown = 0;
    for (auto it = v.begin(); it != v.end() && shown < entries; ++it, ++shown) {
      out.push_back(echo_scalar(*it, inner, tree));
    }
    const std::size_t n = sent_size(v, tree);
    if (n > shown) out.push_back("... " + std::to_string(n - shown) + " more");
    return out;
  }
  return echo_scalar(v, top, tree);
}

class Collector {
 public:
  explicit Collector(const PrunedJson* tree) : tree_(tree) {}
  std::size_t size_of(const json& v) const { return sent_size(v, tree_); }
  void add(const ordered_json& loc, const std::string& msg, const std::string& type,
           const json& input) {
    if (errors_.size() >= MAX_PROBLEMS) {
      ++left_out_;
      return;
    }
    ordered_json entry;
    entry["loc"] = loc;
    entry["msg"] = msg;
    entry["type"] = type;
    entry["input"] = echo(input, bytes_ >= ECHO_FULL_BUDGET_BYTES, tree_);
    bytes_ += entry["input"].dump().size();
    errors_.push_back(std::move(entry));
  }
  bool empty() const { return errors_.empty(); }
  std::size_t size() const { return errors_.size() + left_out_; }
  void throw_if_any() const {
    if (errors_.empty()) return;
    ordered_json detail = errors_;
    if (left_out_ > 0) {
      ordered_json entry;
      entry["loc"] = ordered_json::array({"body"});
      entry["msg"] = "And " + std::to_string(left_out_) + " more problems";
      entry["type"] = "too_many_errors";
      entry["input"] = ordered_json::object();
      detail.push_back(std::move(entry));
    }
    throw ValidationError(std::move(detail));
  }

 private:
  const PrunedJson* tree_;
  ordered_json errors_ = ordered_json::array();
  std::size_t left_out_ = 0;
  std::size_t bytes_ = 0;  // echoed input so far, as JSON text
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
      errors.add(here, "Field required", "missing", obj);
      refused = true;
    }
    return std::nullopt;
  }
  if (!it->is_string()) {
    errors.add(here, "Input should be a valid string", "string_type", *it);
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
                 "string_too_short", *it);
      refused = true;
      return std::nullopt;
    }
    if (rule.max != std::string::npos && length > rule.max) {
      errors.add(here, "String should have at most " + plural(rule.max, "character"),
                 "string_too_long", *it);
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
    errors.add(child(loc, key), "Input should be a valid boolean", "bool_type", *it);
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
    if (required) errors.add(here, "Field required", "missing", obj);
    return nullptr;
  }
  if (!it->is_array()) {
    errors.add(here, "Input should be a valid list", "list_type", *it);
    return nullptr;
  }
  const std::size_t n = errors.size_of(*it);
  if (n < min) {
    errors.add(here,
               "List should have at least " + plural(min, "item") + " after validation, not " +
                   std::to_string(n),
               "too_short", *it);
    return nullptr;
  }
  if (n > max) {
    errors.add(here,
               "List should have at most " + plural(max, "item") + " after validation, not " +
                   std::to_string(n),
               "too_long", *it);
    return nullptr;
  }
  return &*it;
}

bool require_object(const json& v, const ordered_json& loc, Collector& errors) {
  if (v.is_object()) return true;
  errors.add(loc, "Input should be a valid dictionary or object to extract fields from",
             "model_attributes_type", v);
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
      errors.add(child(loc, "role"), "role must be user or assistant", "value_error", v.at("role"));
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

// Only what the validation below reads is kept of a body, and what a refusal echoes.
const PruneRules& body_rules() {
  static const PruneRules rules = [] {
    PruneRules r;
    r.wanted = {"original_question", "answers", "force_more", "model", "about_user",
                "messages", "web_search", "response_length", "attachments", "answer_style",
                "question", "answer", "topic", "question_type", "role", "content",
                "filename", "mime_type", "data_base64"};
    // Every answer is validated; messages and attachments past their limits are refused
    // whole. Past these entries a list is only counted.
    r.array_caps = {{"answers", std::numeric_limits<std::size_t>::max()},
                    {"messages", 200},
                    {"attachments", 8}};
    r.entries = ECHO_MAX_ENTRIES;
    // Validation reads members of the entries of the body's lists; an echo names what is
    // inside those only by its size.
    r.depth = 4;
    return r;
  }();
  return rules;
}

ClarifyRequest validate_clarify(const json& body, const Settings& settings,
                                const PrunedJson* tree);
ChatRequest validate_chat(const json& body, const Settings& settings, const PrunedJson* tree);

}  // namespace

PrunedJson parse_request_body(std::string_view body) {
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
  PrunedJson tree;
  PrunedJsonError error;
  if (!parse_pruned_json(body, body_rules(), tree, error)) {
    // Numbers beyond a double's range are told apart from text that is not JSON.
    if (error.out_of_range) {
      refuse_body(body_loc(), "JSON decode error", "json_invalid", "Number out of range");
    }
    ordered_json loc = body_loc();
    loc.push_back(error.byte > 0 ? error.byte - 1 : 0);
    refuse_body(std::move(loc), "JSON decode error", "json_invalid", "Invalid JSON");
  }
  return tree;
}

ClarifyRequest validate_clarify_request(const json& body, const Settings& settings) {
  return validate_clarify(body, settings, nullptr);
}

ClarifyRequest validate_clarify_request(const PrunedJson& body, const Settings& settings) {
  return validate_clarify(body.value, settings, &body);
}

ChatRequest validate_chat_request(const json& body, const Settings& settings) {
  return validate_chat(body, settings, nullptr);
}

ChatRequest validate_chat_request(const PrunedJson& body, const Settings& settings) {
  return validate_chat(body.value, settings, &body);
}

namespace {

ClarifyRequest validate_clarify(const json& body, const Settings& settings,
                                const PrunedJson* tree) {
  Collector errors(tree);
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
      errors.add(here, "Input should be a valid list", "list_type", *answers);
    } else {
      const std::size_t before = errors.size();
      std::size_t index = 0;
      for (const auto& entry : *answers) {
        if (auto a = read_answer(entry, child(here, index), errors)) r.answers.push_back(*a);
        ++index;
      }
      const auto maximum = static_cast<std::size_t>(settings.max_ai_questions);
      if (errors.size() == before && errors.size_of(*answers) > maximum) {
        errors.add(
            here,
            "No more than " + std::to_string(settings.max_ai_questions) + " answers are allowed.",
            "value_error", *answers);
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

ChatRequest validate_chat(const json& body, const Settings& settings, const PrunedJson* tree) {
  Collector errors(tree);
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
                 body.at("response_length"));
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

}  // namespace

ClarifyRequest parse_clarify_request(std::string_view body, const Settings& settings) {
  return validate_clarify_request(parse_request_body(body), settings);
}

ChatRequest parse_chat_request(std::string_view body, const Settings& settings) {
  return validate_chat_request(parse_request_body(body), settings);
}

}  // namespace pellora::backend
