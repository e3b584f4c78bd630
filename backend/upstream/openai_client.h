#pragma once
// The shared OpenAI Responses API client (libcurl, one easy handle per call), and helpers that
// read a finished response. One client serves every worker thread at once: it holds only
// read-only options. The API key is never written to a log, an error text or a message.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/upstream/openai_types.h"

namespace pellora::backend {

class OpenAIClient {
 public:
  explicit OpenAIClient(OpenAIClientOptions options);

  // A response, not streamed: returns the parsed response object. Throws OpenAIError.
  nlohmann::json create_response(const nlohmann::json& body) const;
  nlohmann::json create_response(const nlohmann::ordered_json& body) const;

  // A streamed response ("stream": true is set here): every event is parsed and handed to
  // `on_event` in order as it arrives, on the calling thread. `on_event` returning false, or
  // `keep_going` (looked at while waiting for bytes, at least once a second) returning false,
  // ends the transfer at once; the call then returns normally. Events of every type are handed
  // over, "error" and "response.failed" included: judging them is the caller's part. An
  // exception thrown by `on_event` ends the transfer and is passed on. Throws OpenAIError.
  // Events keep their members in received order: the walk over a finished response and the
  // logged text of a failure event follow that order.
  using EventHandler = OpenAIEventHandler;
  void stream_response(const nlohmann::json& body, const EventHandler& on_event,
                       const std::function<bool()>& keep_going = {}) const;
  void stream_response(const nlohmann::ordered_json& body, const EventHandler& on_event,
                       const std::function<bool()>& keep_going = {}) const;

  const OpenAIClientOptions& options() const { return _options; }

 private:
  OpenAIClientOptions _options;
};

// {"input_tokens", "output_tokens", "total_tokens"} of a response: all 0 without a response or
// "usage"; a missing or null count is 0; a missing total is the sum of the other two.
nlohmann::ordered_json usage_dict(const nlohmann::json& response);
nlohmann::ordered_json usage_dict(const nlohmann::ordered_json& response);

// Plain JSON values of a response; a parsed response already is one, so this is the identity.
nlohmann::json model_dump(const nlohmann::json& value);
nlohmann::ordered_json model_dump(const nlohmann::ordered_json& value);

// Every value of the tree after model_dump, parents before children, members and elements in
// order. Iterative, so a deeply nested response cannot exhaust the stack.
void walk_values(const nlohmann::json& value,
                 const std::function<void(const nlohmann::json& value)>& visit);
void walk_values(const nlohmann::ordered_json& value,
                 const std::function<void(const nlohmann::ordered_json& value)>& visit);

// The concatenated "text" of the "output_text" parts inside the "message" items of "output".
std::string response_output_text(const nlohmann::json& response);

}  // namespace pellora::backend
