#pragma once
// What a Responses call is made with and fails with, shared by the client and the transfers that
// carry its calls (so neither needs the other's header).
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "backend/base/settings.h"

namespace pellora::backend {

// A failed call. `kind` is a short stable name without spaces: "APIConnectionError",
// "APITimeoutError", "APIStatusError" (with `status`), "APIResponseValidationError" (a body that
// cannot be read). The message never contains the API key.
struct OpenAIError : std::runtime_error {
  OpenAIError(std::string kind_name, const std::string& message, int status_code = 0,
              std::string reason_text = {})
      : std::runtime_error(message),
        kind(std::move(kind_name)),
        status(status_code),
        reason(std::move(reason_text)) {}
  std::string kind;
  int status;  // the HTTP status of an APIStatusError, else 0
  // What a person can act on (the cause, the status, the service's own words), free of keys and
  // tokens; empty when there is nothing more to say than the kind.
  std::string reason;
  // The service's x-request-id of the answer that failed, for the log; empty when none came.
  std::string upstream_request_id{};
};

struct OpenAIClientOptions {
  std::string api_key;
  std::string base_url = DEFAULT_OPENAI_BASE_URL;  // POST {base_url}/responses
  // Longest wait to connect and longest silence while an answer is awaited or arrives.
  std::chrono::milliseconds timeout = std::chrono::seconds(180);
  // Repeats of a call that failed before any answer byte arrived: a connection failure, a
  // time-out before the answer began, or the status 429 or 5xx ("x-should-retry" overrules the
  // status either way).
  int max_retries = 1;
  // The pause before a repeat, unless the service asks for another ("retry-after-ms",
  // "retry-after"; at most MAX_RETRY_WAIT).
  std::chrono::milliseconds retry_pause = std::chrono::milliseconds(500);
  std::string ca_file;  // PEM certificates to check the server against; empty = the system's
};

// Takes each event of a streamed call in order; false ends the transfer.
using OpenAIEventHandler = std::function<bool(const nlohmann::ordered_json& event)>;

}  // namespace pellora::backend
