#pragma once
// The shared OpenAI Responses API client (libcurl, one easy handle per call), and helpers that
// read a finished response. One client serves every worker thread at once: it holds only
// read-only options. The API key is never written to a log, an error text or a message.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "backend/context.h"
#include "backend/settings.h"

namespace pellora::backend {

// A failed call. `kind` is a short stable name without spaces: "APIConnectionError",
// "APITimeoutError", "APIStatusError" (with `status`), "APIResponseValidationError" (a body that
// cannot be read). The message never contains the API key.
struct OpenAIError : std::runtime_error {
  OpenAIError(std::string kind_name, const std::string& message, int status_code = 0)
      : std::runtime_error(message), kind(std::move(kind_name)), status(status_code) {}
  std::string kind;
  int status;  // the HTTP status of an APIStatusError, else 0
};

struct OpenAIClientOptions {
  std::string api_key;
  std::string base_url = DEFAULT_OPENAI_BASE_URL;  // POST {base_url}/responses
  // Longest wait to connect and longest silence while an answer is awaited or arrives.
  std::chrono::milliseconds timeout = std::chrono::seconds(180);
  // Repeats of a call that failed before any answer byte arrived: a connection failure, a
  // time-out before the answer began, or the status 429 or 5xx.
  int max_retries = 1;
  std::chrono::milliseconds retry_pause = std::chrono::milliseconds(500);
  std::string ca_file;  // PEM certificates to check the server against; empty = the system's
};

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
  using EventHandler = std::function<bool(const nlohmann::ordered_json& event)>;
  void stream_response(const nlohmann::json& body, const EventHandler& on_event,
                       const std::function<bool()>& keep_going = {}) const;
  void stream_response(const nlohmann::ordered_json& body, const EventHandler& on_event,
                       const std::function<bool()>& keep_going = {}) const;

  const OpenAIClientOptions& options() const { return _options; }

 private:
  OpenAIClientOptions _options;
};

// The one shared client, created at first use under ctx._client_lock with the settings' key and
// base URL, a time-out of 180 seconds and at most one retry. Throws HttpError 503
// "OPENAI_API_KEY is not configured on the backend." when no key is configured (tested before
// the lock is taken).
std::shared_ptr<OpenAIClient> openai_client(const BackendContext& ctx);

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
