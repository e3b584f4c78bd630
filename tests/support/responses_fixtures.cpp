/*
 * Builds server-sent event streams in memory as a list of JSON events and turns them into wire
 * text in one last step. The stream builders share opening(), which announces a finished reasoning
 * item at output index 0 and an unfinished message at index 1, and then add their own text,
 * refusal or error events for that message. Ids, model and creation time are constants, so equal
 * arguments give equal bytes. sse() does the numbering and framing, so builders only have to
 * append events in the order in which they should arrive.
 */
#include "tests/support/responses_fixtures.h"

namespace pellora::test_support::fixtures {
namespace {

using nlohmann::ordered_json;

// The response object with no output and no usage yet. Builders with a closing event take a fresh
// one and fill in those fields, while opening() sends it as it is.
ordered_json shell(const std::string& status) {
  return {{"id", "resp_fx1"},
          {"object", "response"},
          {"created_at", 1767000000},
          {"status", status},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"model", "gpt-5.4-mini"},
          {"output", ordered_json::array()},
          {"usage", nullptr}};
}

// The detail counts are derived by integer division so that they never exceed their totals for
// non-negative input: usage(20, 8) gives 10 cached, 2 reasoning and 28 total tokens.
ordered_json usage(long long input, long long output) {
  return {{"input_tokens", input},
          {"input_tokens_details", {{"cached_tokens", input / 2}}},
          {"output_tokens", output},
          {"output_tokens_details", {{"reasoning_tokens", output / 3}}},
          {"total_tokens", input + output}};
}

ordered_json reasoning_item() {
  return {{"id", "rs_fx1"}, {"type", "reasoning"}, {"summary", ordered_json::array()}};
}

// The same id goes into the added and the done form of the message, and the delta events repeat it
// as item_id; change them together.
ordered_json message_item(const std::string& status, ordered_json content) {
  return {{"id", "msg_fx1"},
          {"type", "message"},
          {"status", status},
          {"role", "assistant"},
          {"content", std::move(content)}};
}

ordered_json text_part(const std::string& text) {
  return {{"type", "output_text"}, {"text", text}, {"annotations", ordered_json::array()}};
}

// The message item is left open here, with empty content. Whatever follows must use output index 1
// and "msg_fx1" to belong to it.
void opening(std::vector<ordered_json>& events) {
  events.push_back({{"type", "response.created"}, {"response", shell("in_progress")}});
  events.push_back({{"type", "response.in_progress"}, {"response", shell("in_progress")}});
  events.push_back(
      {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", reasoning_item()}});
  events.push_back(
      {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", reasoning_item()}});
  events.push_back({{"type", "response.output_item.added"},
                    {"output_index", 1},
                    {"item", message_item("in_progress", ordered_json::array())}});
}

// Announces an empty text part, then sends one event per delta. No done event is added, so the
// caller decides whether the text is finished, cut off or followed by an error.
void text_deltas(std::vector<ordered_json>& events, const std::vector<std::string>& deltas) {
  events.push_back({{"type", "response.content_part.added"},
                    {"item_id", "msg_fx1"},
                    {"output_index", 1},
                    {"content_index", 0},
                    {"part", text_part("")}});
  for (const auto& d : deltas) {
    events.push_back({{"type", "response.output_text.delta"},
                      {"item_id", "msg_fx1"},
                      {"output_index", 1},
                      {"content_index", 0},
                      {"delta", d},
                      {"logprobs", ordered_json::array()}});
  }
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& p : pieces) text += p;
  return text;
}

}  // namespace

// Takes the events by value because it writes the sequence number into each one. Every event needs
// a string "type", which is used for the event line as well.
std::string sse(std::vector<ordered_json> events) {
  std::string out;
  long long sequence = 0;
  for (auto& event : events) {
    // Numbers start at 0 and follow the list order. ordered_json keeps insertion order, so a new
    // number lands after the other fields.
    event["sequence_number"] = sequence++;
    // An indent of -1 keeps the JSON on one line, as a line break would split the data field. The
    // replace handler swaps invalid UTF-8 for U+FFFD, so a delta that cuts a character in half
    // does not make dump() throw.
    out += "event: " + event["type"].get<std::string>() + "\ndata: " +
           event.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n";
  }
  return out;
}

std::string incomplete_stream(const std::vector<std::string>& deltas, const std::string& reason,
                              long long input_tokens, long long output_tokens) {
  std::vector<ordered_json> events;
  opening(events);
  text_deltas(events, deltas);
  // The full text is computed once from the deltas, so the done event, the message item and the
  // final response agree with what was streamed: "Hel" and "lo" give "Hello" in all three.
  const std::string text = joined(deltas);
  events.push_back({{"type", "response.output_text.done"},
                    {"item_id", "msg_fx1"},
                    {"output_index", 1},
                    {"content_index", 0},
                    {"text", text}});
  const ordered_json message = message_item("incomplete", ordered_json::array({text_part(text)}));
  events.push_back({{"type", "response.output_item.done"}, {"output_index", 1}, {"item", message}});
  ordered_json response = shell("incomplete");
  response["incomplete_details"] = {{"reason", reason}};
  // The closing response repeats both items in output index order, reasoning first and message
  // second.
  response["output"] = ordered_json::array({reasoning_item(), message});
  response["usage"] = usage(input_tokens, output_tokens);
  events.push_back({{"type", "response.incomplete"}, {"response", response}});
  return sse(std::move(events));
}

std::string refusal_stream(const std::vector<std::string>& pieces, bool with_deltas) {
  std::vector<ordered_json> events;
  opening(events);
  const ordered_json empty_part = {{"type", "refusal"}, {"refusal", ""}};
  events.push_back({{"type", "response.content_part.added"},
                    {"item_id", "msg_fx1"},
                    {"output_index", 1},
                    {"content_index", 0},
                    {"part", empty_part}});
  // Without deltas the pieces still count: their joined text is sent in the done event, the
  // message item and the final response.
  if (with_deltas) {
    for (const auto& piece : pieces) {
      events.push_back({{"type", "response.refusal.delta"},
                        {"item_id", "msg_fx1"},
                        {"output_index", 1},
                        {"content_index", 0},
                        {"delta", piece}});
    }
  }
  const std::string text = joined(pieces);
  events.push_back({{"type", "response.refusal.done"},
                    {"item_id", "msg_fx1"},
                    {"output_index", 1},
                    {"content_index", 0},
                    {"refusal", text}});
  const ordered_json part = {{"type", "refusal"}, {"refusal", text}};
  // The message is "completed" although it is a refusal; only the part type tells a reader that
  // the model declined.
  const ordered_json message = message_item("completed", ordered_json::array({part}));
  events.push_back({{"type", "response.output_item.done"}, {"output_index", 1}, {"item", message}});
  ordered_json response = shell("completed");
  response["output"] = ordered_json::array({reasoning_item(), message});
  response["usage"] = usage(20, 8);
  events.push_back({{"type", "response.completed"}, {"response", response}});
  return sse(std::move(events));
}

std::string cut_stream(const std::vector<std::string>& deltas, bool inside_event) {
  std::vector<ordered_json> events;
  opening(events);
  text_deltas(events, deltas);
  std::string body = sse(std::move(events));
  // Added after framing, so this tail has no sequence number. It stops inside a JSON string and
  // lacks the blank line that would end the event, so a parser should be left holding an
  // unfinished event.
  if (inside_event) body += "event: response.output_text.delta\ndata: {\"type\": \"response.outp";
  return body;
}

std::string nested_error_stream(const std::vector<std::string>& deltas, const std::string& code,
                                const std::string& message) {
  std::vector<ordered_json> events;
  opening(events);
  text_deltas(events, deltas);
  // The code and message sit one level down, under "error", and no response.* closing event
  // follows.
  events.push_back({{"type", "error"},
                    {"error",
                     {{"type", "invalid_request_error"},
                      {"code", code},
                      {"message", message},
                      {"param", nullptr}}}});
  return sse(std::move(events));
}

std::string error_body(const std::string& message, const std::string& type,
                       const std::string& code) {
  // An empty code becomes JSON null rather than an empty string, so the key is present either way.
  const ordered_json body = {
      {"error",
       {{"message", message},
        {"type", type},
        {"param", nullptr},
        {"code", code.empty() ? ordered_json(nullptr) : ordered_json(code)}}}};
  // This dump() uses the strict default and throws on invalid UTF-8, unlike the one in sse().
  return body.dump();
}

}  // namespace pellora::test_support::fixtures
