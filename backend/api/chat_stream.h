#pragma once
// The answer stream behind POST /chat/stream: the model input built from the chat history and
// the attachments (checked before any line is sent), and the producer of the NDJSON lines.
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api/chat_stream_events.h"
#include "backend/base/log.h"
#include "backend/http/http_handler.h"
#include "backend/service/context.h"
#include "backend/service/request_records.h"
#include "backend/upstream/transfer_loop.h"

namespace pellora::backend {

extern const char* const CHAT_INSTRUCTIONS;

// The sentence for one response length ("concise", "balanced", "detailed"); the balanced one for
// anything else (validation has already refused other values).
std::string_view response_length_instruction(std::string_view response_length);

// CHAT_INSTRUCTIONS, a blank line, and the response-length sentence.
std::string chat_instructions(std::string_view response_length);

// The failure kind of a stream still open when the drain time at shutdown runs out.
inline constexpr const char* SHUTDOWN_FAILURE_KIND = "ServerShutdown";

inline constexpr std::size_t MAX_SOURCES = 20;
inline constexpr std::size_t MAX_SOURCE_TITLE_CHARS = 500;
inline constexpr std::size_t MAX_SOURCE_URL_CHARS = 2000;

// The model input items for the request; throws HttpError 400/413 for bad attachments.
// Runs before the stream starts, so its refusals are plain HTTP statuses.
std::vector<nlohmann::ordered_json> build_openai_input(const BackendContext& ctx,
                                                       const ChatRequest& request);

// The body of the streamed Responses call: model, instructions, input, stream, and the web-search
// tool when asked. Nothing else is sent.
nlohmann::ordered_json build_stream_request_body(const ChatRequest& request,
                                                 std::vector<nlohmann::ordered_json> input);

// The producer of one NDJSON body ("start", "delta"..., then "done" or "error"), relaying the
// upstream stream as it arrives. Runs on one TransferLoop's thread: every call below and every
// call into the sink happen there.
class ChatStreamRun : public BodyStream {
 public:
  // Writes the start line and opens the upstream stream. On the connection's side, hold()
  // holds the upstream, client_gone() logs the leave and aborts the upstream transfer, stop()
  // aborts it silently and expire() aborts it and ends with the error line of
  // SHUTDOWN_FAILURE_KIND. The start line carries the request's id; the stream's records
  // carry `log_context`.
  static std::shared_ptr<ChatStreamRun> start(const BackendContext& ctx, TransferLoop& loop,
                                              ChatRequest request,
                                              std::vector<nlohmann::ordered_json> input, Sink sink,
                                              LogContext log_context = {});
};

// Up to MAX_SOURCES {"title", "url"} references of the finished response's url_citation objects,
// de-duplicated by URL, in walk order (members as received). Members of the wrong type count as
// empty text.
nlohmann::ordered_json extract_sources(const std::optional<nlohmann::ordered_json>& response);

// The number of "web_search_call" objects anywhere in the finished response.
long long count_web_search_calls(const std::optional<nlohmann::ordered_json>& response);

}  // namespace pellora::backend
