#pragma once
// Answers of the Responses API as they arrive on the wire, written from the published reference:
// whole server-sent event streams for the shapes the scripted streams do not make (incomplete
// answers, refusals, streams cut before their closing event) and error bodies with their codes.
// Both stand-ins serve them: Reply::raw(200, body, "text/event-stream") and H2Answer::events(body).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pellora::test_support::fixtures {

// The events framed as "event: <type>" + "data: <json>" + blank line, numbered in order.
std::string sse(std::vector<nlohmann::ordered_json> events);

// A reasoning item, then a message whose text arrives as `deltas`, ended by
// response.incomplete with incomplete_details.reason `reason` and this usage.
std::string incomplete_stream(const std::vector<std::string>& deltas, const std::string& reason,
                              long long input_tokens, long long output_tokens);

// A message whose one content part is a refusal, arriving as `pieces`, then response.completed.
// `with_deltas` false sends only response.refusal.done.
std::string refusal_stream(const std::vector<std::string>& pieces, bool with_deltas = true);

// The deltas with their item events, then the body ends without a closing event; with
// `inside_event` it ends halfway through a further event.
std::string cut_stream(const std::vector<std::string>& deltas, bool inside_event = false);

// An "error" event in the nested shape ({"error": {...}}) after the deltas.
std::string nested_error_stream(const std::vector<std::string>& deltas, const std::string& code,
                                const std::string& message);

// {"error": {"message", "type", "param", "code"}} as JSON text (a null code when empty).
std::string error_body(const std::string& message, const std::string& type,
                       const std::string& code);

}  // namespace pellora::test_support::fixtures
