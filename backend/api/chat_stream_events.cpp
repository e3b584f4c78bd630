// Reading the upstream's answer events: text to relay, how the answer ended, what failed.
#include "backend/api/chat_stream_events.h"

#include "backend/base/json_text.h"
#include "backend/base/text.h"
#include "backend/upstream/openai_failure.h"

namespace pellora::backend {
namespace {

// An event that is not an object, or whose type is missing or not a string, gives an empty view.
// That matches no branch of take(), so such an event is passed over.
std::string_view event_type(const nlohmann::ordered_json& event) {
  if (!event.is_object()) return {};
  const auto it = event.find("type");
  return it != event.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                              : std::string_view();
}

// Nothing is copied here, unlike in text_member(): the view points into `event` and is valid only
// while that object lives unchanged.
std::string_view text_view(const nlohmann::ordered_json& event, const char* name) {
  const auto it = event.find(name);
  return it != event.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                              : std::string_view();
}

// A member as text; empty when it is missing or not text.
std::string text_member(const nlohmann::ordered_json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The service's words in an "error" event (flat, or nested under "error") or in a failed
// response's "error".
std::string event_failure_reason(const nlohmann::ordered_json& event, const std::string& key) {
  const nlohmann::ordered_json* error = &event;
  // A `response` object decides the place: when it holds no error object, a top-level `error` is
  // not tried and the event's own members are read.
  if (const auto it = event.find("response"); it != event.end() && it->is_object()) {
    const auto inner = it->find("error");
    if (inner != it->end() && inner->is_object()) error = &*inner;
  } else if (const auto nested = event.find("error"); nested != event.end() &&
                                                       nested->is_object()) {
    error = &*nested;
  }
  std::string message = text_member(*error, "message");
  const std::string code = text_member(*error, "code");
  std::string reason = "Service failed";
  // Code "rate_limit_exceeded" with message "Try later" gives "Service busy (rate_limit_exceeded):
  // Try later"; a code not listed here keeps "Service failed".
  if (code == "context_length_exceeded") reason = "Context too long";
  if (code == "insufficient_quota") reason = "Quota used up";
  if (code == "rate_limit_exceeded") reason = "Service busy";
  if (!code.empty()) reason += " (" + code + ")";
  if (!message.empty()) reason += ": " + message;
  // Scrubbing comes last so that it covers the code as well as the message.
  return scrub_secrets(std::move(reason), key);
}

// Why an incomplete response stopped ("max_output_tokens", "content_filter", ...).
std::string incomplete_reason(const nlohmann::ordered_json& response) {
  if (response.is_object()) {
    const auto details = response.find("incomplete_details");
    if (details != response.end()) {
      const std::string reason = text_member(*details, "reason");
      if (!reason.empty()) return cut_code_points(sanitize_utf8(reason), 100);
    }
  }
  return "unknown";
}

}  // namespace

StreamEventReader::Step StreamEventReader::take(const nlohmann::ordered_json& event) {
  const std::string_view type = event_type(event);
  if (type == "response.output_text.delta") return {text_view(event, "delta")};
  if (type == "response.refusal.delta") {
    // A refusal is the answer the user reads: why the model would not answer.
    _refusal_relayed = true;
    return {text_view(event, "delta")};
  }
  if (type == "response.refusal.done") {
    // The full refusal text is used only when no refusal delta came before it; otherwise the user
    // would read the refusal twice.
    if (!_refusal_relayed) return {text_view(event, "refusal")};
  } else if (type == "response.completed" || type == "response.incomplete") {
    // Set even when the event carries no `response`: the relay reads a false ended() as a cut-off
    // stream.
    _ended = true;
    const auto it = event.find("response");
    if (it != event.end()) _finished = *it;
    if (type == "response.incomplete") {
      // A missing response is passed as null, which incomplete_reason() turns into "unknown", so
      // incomplete() still has a value.
      _incomplete = incomplete_reason(it != event.end() ? *it : nlohmann::ordered_json());
    }
  } else if (type == "error" || type == "response.failed") {
    // `_ended` stays false on this path, so a caller has to look at failure() before ended(), as
    // the relay does.
    _failure = StreamEventFailure{cut_code_points(to_json_text(event), MAX_FAILURE_EVENT_CHARS),
                                  event_failure_reason(event, _api_key)};
    return {{}, true};
  }
  return {};
}

}  // namespace pellora::backend
