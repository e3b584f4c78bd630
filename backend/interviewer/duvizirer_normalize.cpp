// Reading and validating the duvizirer model's output: parse_json_object and
// normalize_duvizirer_result.
#include <algorithm>
#include <array>
#include <string>

#include "backend/base/text.h"
#include "backend/base/unicode_regex.h"
#include "backend/interviewer/duvizirer.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Turns the raw text of a model answer into a checked step. parse_json_object strips the wrapping
// and finds the JSON object; normalize_duvizirer_result then reads its status and hands it to the
// question or the final branch, which trims, shortens and checks the members and builds a new
// object with only those its form needs. Whatever cannot be accepted is thrown as a
// DuvizirerFailure, whose text is written so that it can go back to the model. The patterns are
// function-local statics, built on first use and shared read-only afterwards.
const UnicodeRegex& leading_fence() {
  static const UnicodeRegex re(R"(^```(?:json)?\s*)", true);
  return re;
}
const UnicodeRegex& trailing_fence() {
  static const UnicodeRegex re(R"(\s*```$)", true);
  return re;
}
const UnicodeRegex& white_space_run() {
  static const UnicodeRegex re(R"(\s+)");
  return re;
}
// The marker needs white space or the start before it and white space after it. "Choose 1. red or
// 2. blue?" matches, while "Is 2.5 kg enough?" and "well-known" do not.
const UnicodeRegex& list_marker() {
  static const UnicodeRegex re(R"((?:^|\s)(?:\d+[.)]|[-•])\s+)");
  return re;
}
// Signs that a question asks for two things: "and" or "also" followed by a question word or verb,
// or the same question word twice. "What is your budget and when do you need it?" is caught by
// "and when"; "Do you like red and blue?" passes. The array points at the statics above it, which
// live as long as it does.
const std::array<const UnicodeRegex*, 4>& combined_details() {
  static const UnicodeRegex joined(
      R"(\b(?:and|also)\s+(?:what|which|how|when|where|who|do|does|is|are|would|should|can)\b)",
      true);
  static const UnicodeRegex two_what(R"(\bwhat\b.*\bwhat\b)", true);
  static const UnicodeRegex two_which(R"(\bwhich\b.*\bwhich\b)", true);
  static const UnicodeRegex two_how(R"(\bhow\b.*\bhow\b)", true);
  static const std::array<const UnicodeRegex*, 4> all = {&joined, &two_what, &two_which, &two_how};
  return all;
}
const UnicodeRegex& non_word_run() {
  static const UnicodeRegex re(R"(\W+)");
  return re;
}

// Does not trim: white space at either end would stay as one space, so callers trim first.
std::string collapse(std::string_view s) {
  return white_space_run().replace_all(s, " ");
}

// A member read as text: missing or null gives the default, a number or boolean its JSON text;
// anything else is nullopt for the caller to refuse or skip. Invalid UTF-8 is replaced so the
// Unicode-aware patterns always see valid text.
std::optional<std::string> text_member(const json& object, const char* name,
                                       const std::string& fallback) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return fallback;
  if (it->is_string()) return sanitize_utf8(it->get_ref<const std::string&>());
  if (it->is_number() || it->is_boolean()) return it->dump();
  return std::nullopt;
}

// The strict reader: a member that is an array or object ends the attempt, and the message names
// it so the model can mend it. normalize_options uses text_member directly to be more lenient.
std::string text_of(const json& object, const char* name, const std::string& fallback = {}) {
  auto value = text_member(object, name, fallback);
  if (!value) {
    throw DuvizirerFailure(std::string("The duvizirer returned a \"") + name +
                           "\" member that is not text.");
  }
  return *std::move(value);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The truth value of a member, as a loosely typed reader would take it; missing gives `fallback`.
bool truth_of(const json& object, const char* name, bool fallback) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  // Null is not the same as missing here: for allows_custom, a missing member gives true and null
  // gives false.
  if (it->is_null()) return false;
  if (it->is_number_float()) return it->get<double>() != 0.0;
  if (it->is_number()) return it->get<long long>() != 0;
  // Only the empty string is false; the text "false" counts as true.
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

// Reduces a topic to a stable identifier so that repeats can be found by plain comparison. " Power
// Source! " is lowered to "power source!", becomes "power_source_" and ends as "power_source". A
// topic without any ASCII letter or digit gives an empty string, which normalize_question refuses.
std::string normalize_topic(std::string_view raw) {
  const std::string lowered = to_lower_unicode(trim_unicode(raw));
  std::string topic;
  bool in_run = false;
  // Code points outside [a-z0-9_] are runs of other characters, whatever their byte length.
  for (unsigned char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      topic.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      // One underscore stands for the whole run, so the several bytes of a non-ASCII letter do not
      // each leave one: "größe" gives "gr_e".
      topic.push_back('_');
      in_run = true;
    }
  }
  const auto first = topic.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = topic.find_last_not_of('_');
  return topic.substr(first, last - first + 1);
}

ordered_json normalize_options(const json& data) {
  static constexpr const char* LETTERS[] = {"A", "B", "C", "D", "E", "F"};
  ordered_json options = ordered_json::array();
  const auto member = data.find("options");
  if (member == data.end() || member->is_null()) return options;
  if (!member->is_array()) {
    throw DuvizirerFailure("The duvizirer returned options that are not a list.");
  }
  // Items after the sixth are ignored without an error. The bound also keeps p inside LETTERS.
  const std::size_t looked_at = std::min<std::size_t>(member->size(), 6);
  for (std::size_t p = 0; p < looked_at; ++p) {
    const json& item = (*member)[p];
    if (!item.is_object()) continue;
    std::string label = text_member(item, "label", "").value_or("");
    // The letter follows the item's position in the input, not the number kept: if the second of
    // three unlabelled items has no text, the others are A and C.
    if (label.empty()) label = LETTERS[p];
    label = cut_code_points(trim_unicode(label), 8);
    const std::string text =
        cut_code_points(collapse(trim_unicode(text_member(item, "text", "").value_or(""))), 300);
    if (text.empty()) continue;
    ordered_json option;
    option["label"] = label;
    option["text"] = text;
    options.push_back(std::move(option));
  }
  return options;
}

ordered_json normalize_question(const json& data) {
  const std::string raw_question = text_of(data, "question");
  const std::string question = collapse(trim_unicode(raw_question));
  if (question.empty()) throw DuvizirerFailure("The model returned an empty question.");
  // "Which size? S or M?" fails on the count, and "Your budget? Please tell me." fails on the
  // ending.
  if (std::count(question.begin(), question.end(), '?') != 1 || !ends_with(question, "?")) {
    throw DuvizirerFailure("The duvizirer must return exactly one complete question.");
  }
  // The raw text is needed here, because collapse has already turned line breaks into spaces in
  // question. A line break at either end is refused as well.
  if (raw_question.find('\n') != std::string::npos) {
    throw DuvizirerFailure("The duvizirer returned a multi-line questionnaire.");
  }
  if (list_marker().search(question)) {
    throw DuvizirerFailure("The duvizirer returned a list instead of one question.");
  }
  for (const UnicodeRegex* pattern : combined_details()) {
    if (pattern->search(question)) {
      throw DuvizirerFailure("The duvizirer combined more than one requested detail.");
    }
  }
  // A missing or null type is read as open_text; an empty string is refused.
  const std::string question_type =
      to_lower_unicode(trim_unicode(text_of(data, "question_type", "open_text")));
  if (question_type != "date" && question_type != "numeric" && question_type != "open_text" &&
      question_type != "categorical") {
    throw DuvizirerFailure("The duvizirer returned an invalid question type.");
  }
  const std::string topic = normalize_topic(text_of(data, "topic"));
  if (topic.empty()) {
    throw DuvizirerFailure("The duvizirer did not identify the question topic.");
  }
  ordered_json options = normalize_options(data);
  // Counts the options that survived normalisation, so two choices of which one is blank are too
  // few.
  if (question_type == "categorical" && options.size() < 2) {
    throw DuvizirerFailure("A categorical question must contain at least two choices.");
  }
  if (question_type != "categorical" && !options.empty()) {
    throw DuvizirerFailure(
        "Open-ended numeric, date, and text questions must not contain choices.");
  }
  std::string reason = collapse(trim_unicode(text_of(data, "reason")));
  // Keeps only what comes before the first question mark, so the reason cannot ask something
  // itself; without one, find gives npos and the whole text stays. "Size affects price? Yes"
  // becomes "Size affects price.".
  reason = trim_unicode(reason.substr(0, reason.find('?')));
  if (!reason.empty() && !ends_with(reason, ".") && !ends_with(reason, "!")) reason += ".";

  ordered_json result;
  result["status"] = "question";
  result["topic"] = cut_code_points(topic, 120);
  result["question_type"] = question_type;
  result["question"] = cut_code_points(question, 500);
  result["options"] = std::move(options);
  result["allows_custom"] = truth_of(data, "allows_custom", true);
  result["reason"] = cut_code_points(reason, 300);
  return result;
}

// Only the prompt is mandatory; a missing summary becomes an empty string. The prompt is trimmed
// but not collapsed, so its line breaks survive.
ordered_json normalize_final(const json& data) {
  const std::string prompt = trim_unicode(text_of(data, "final_prompt"));
  if (prompt.empty()) throw DuvizirerFailure("The model returned an empty final prompt.");
  ordered_json result;
  result["status"] = "final";
  result["final_prompt"] = cut_code_points(prompt, 30000);
  result["summary"] = cut_code_points(trim_unicode(text_of(data, "summary")), 1000);
  return result;
}

// Turns the parser's exception into a DuvizirerFailure, so its message about the faulty place
// becomes the repair note.
json parse_or_fail(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw DuvizirerFailure(sanitize_utf8(e.what()));
  }
}

}  // namespace

json parse_json_object(std::string_view raw) {
  // Trimming comes first because the fence patterns are anchored to the two ends of the text.
  std::string text = trim_unicode(sanitize_utf8(raw));
  text = leading_fence().replace_all(text, "");
  text = trailing_fence().replace_all(text, "");
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    // Second try for an object surrounded by prose: "Here it is: {...} Enjoy" is cut from the
    // first opening brace to the last closing one.
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string::npos || last == std::string::npos || last < first) {
      throw DuvizirerFailure("The model did not return JSON.");
    }
    value = parse_or_fail(std::string_view(text).substr(first, last - first + 1));
  }
  // A text that parses as a whole but is an array or a plain value ends here, without the brace
  // search.
  if (!value.is_object()) throw DuvizirerFailure("The model response was not a JSON object.");
  return value;
}

ordered_json normalize_duvizirer_result(const json& data) {
  if (!data.is_object()) throw DuvizirerFailure("The model response was not a JSON object.");
  // Case and outer white space are forgiven, so "Final " is accepted; a missing status becomes an
  // empty string and is refused below.
  const std::string status = to_lower_unicode(trim_unicode(text_of(data, "status")));
  if (status == "question") return normalize_question(data);
  if (status == "final") return normalize_final(data);
  throw DuvizirerFailure("The model returned an invalid status.");
}

// Trimming comes last, since a closing question mark has by then become a space: "What's your
// budget?" gives "what s your budget".
std::string question_fingerprint(std::string_view question) {
  return trim_unicode(non_word_run().replace_all(to_lower_unicode(question), " "));
}

}  // namespace pellora::backend
