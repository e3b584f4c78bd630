#pragma once
// A streamed Responses call that runs on a TransferLoop instead of blocking a thread: the same
// request, events, retry and time-out as OpenAIClient::stream_response, reported by callbacks on
// the loop's thread. The reader can hold it (back-pressure) and end it at any time.
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/upstream/openai_types.h"
#include "backend/upstream/transfer_loop.h"

namespace pellora::backend {

class StreamCall {
 public:
  struct Handlers {
    // Every event in order; false ends the call, which then ends normally.
    OpenAIEventHandler on_event;
    // Called once when the call is over: null for success or the reader's stop, else the
    // failure (an OpenAIError, or what on_event threw). Not called after cancel().
    std::function<void(std::exception_ptr failure)> on_end;
  };

  // Starts the call at once; `body` gets "stream": true.
  // The payload is held until the answer begins (for a retry), then let go.
  static std::shared_ptr<StreamCall> start(TransferLoop& loop, const OpenAIClientOptions& options,
                                           nlohmann::ordered_json body, Handlers handlers);

  virtual ~StreamCall() = default;
  // Holding stops reading the upstream answer until resumed (curl keeps at most one piece).
  virtual void hold() = 0;
  virtual void resume() = 0;
  // Aborts the transfer; no callback follows. Not from inside one of this call's callbacks.
  virtual void cancel() = 0;
  // The x-request-id of the service's latest answer to this call; empty before one came.
  virtual std::string upstream_request_id() const = 0;
};

}  // namespace pellora::backend
