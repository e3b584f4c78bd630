// The producer of one /chat/stream body: start, deltas as they arrive, then done or error.
#include "backend/chat_stream.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "backend/http_error.h"
#include "backend/json_text.h"
#include "backend/log.h"
#include "backend/openai_client.h"
#include "backend/pricing.h"
#include "backend/text.h"

namespace pellora::backend {
namespace {

// A failure reported by the model inside the stream ("error" or "response.failed").
struct StreamEventFailure {
  std::string text;  // the whole event as JSON text, cut for the log
};

// What ended a stream that did not finish: the kind for the error line, the details for the log.
struct StreamFailure {
  // Goes to the client inside the error line, so it holds only a short class name.
  std::string kind;
  // Written to the log only, since it can carry upstream text.
  std::string details;
};

std::string start_line(const std::string& model) {
  nlohmann::ordered_json event;
  event["type"] = "start";
  event["model"] = model;
  return ndjson(event);
}

std::string delta_line(const std::string& delta) {
  nlohmann::ordered_json event;
  event["type"] = "delta";
  event["delta"] = delta;
  return ndjson(event);
}

std::string error_line(const std::string& kind) {
  nlohmann::ordered_json event;
  event["type"] = "error";
  event["message"] = "AI request failed (" + kind + ").";
  return ndjson(event);
}

// Builds the closing line from the completed response. When the stream ended without one, the
// usage is derived from a null JSON value and the helpers receive an empty optional, so a done
// line is still produced.
std::string done_line(const BackendContext& ctx, const std::string& model,
                      const std::optional<nlohmann::ordered_json>& finished) {
  nlohmann::ordered_json usage = usage_dict(finished ? *finished : nlohmann::ordered_json());
  const long long calls = count_web_search_calls(finished);
  const double credits = calculate_credits(ctx.settings, model, nlohmann::json(usage), calls);

  nlohmann::ordered_json event;
  event["type"] = "done";
  event["usage"] = std::move(usage);
  event["credits_used"] = credits;
  event["web_search_calls"] = calls;
  event["sources"] = extract_sources(finished);
  return ndjson(event);
}

// Returns an empty string for a non-object, or for a missing or non-text type; the event handler
// matches no branch on it and carries on.
std::string event_type(const nlohmann::ordered_json& event) {
  if (!event.is_object()) return {};
  const auto it = event.find("type");
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The failure kind and log details of whatever escaped the stream.
StreamFailure describe_current_exception() {
  // Must be called from inside a catch block, because the bare throw re-raises the exception being
  // handled. The JSON and bad_alloc handlers stand before std::exception, their base, which would
  // otherwise take them. StreamEventFailure has no such base and needs its own handler.
  try {
    throw;
  } catch (const HttpError& e) {
    return {"HTTPException", "HTTPException: " + std::to_string(e.status) + ": " + e.detail};
  } catch (const OpenAIError& e) {
    return {e.kind, e.kind + ": " + e.what()};
  } catch (const StreamEventFailure& e) {
    return {"RuntimeError", "RuntimeError: " + e.text};
  } catch (const nlohmann::json::exception& e) {
    return {"ValueError", std::string("ValueError: ") + e.what()};
  } catch (const std::bad_alloc&) {
    return {"MemoryError", "MemoryError: out of memory"};
  } catch (const std::exception& e) {
    return {"InternalError", std::string("InternalError: ") + e.what()};
  } catch (...) {
    return {"InternalError", "InternalError: unknown failure"};
  }
}

}  // namespace

void generate(const BackendContext& ctx, const ChatRequest& request,
              std::vector<nlohmann::ordered_json> input,
              const std::function<bool(const std::string& line)>& write_line,
              const std::function<bool()>& client_present) {
  const auto client_gone = [] { log_info("Client disconnected from stream"); };
  // Built before the first write and outside the try, so a failure here leaves to the caller with
  // no line sent yet.
  const nlohmann::ordered_json body = build_stream_request_body(request, std::move(input));

  if (!write_line(start_line(request.model))) return client_gone();

  bool disconnected = false;
  // These three record why the handlers stopped the transfer; they live outside the try so that
  // the catch block can read them too.
  std::optional<StreamEventFailure> event_failure;
  std::exception_ptr callback_failure;
  try {
    const auto client = openai_client(ctx);
    std::optional<nlohmann::ordered_json> finished;
    // Nothing may be thrown through the client's transfer: the handler records and stops.
    client->stream_response(
        body,
        [&](const nlohmann::ordered_json& event) -> bool {
          try {
            const std::string type = event_type(event);
            if (type == "response.output_text.delta") {
              const auto it = event.find("delta");
              // Empty or non-text deltas produce no line, but the stream goes on.
              if (it != event.end() && it->is_string() &&
                  !it->get_ref<const std::string&>().empty()) {
                if (!write_line(delta_line(it->get_ref<const std::string&>()))) {
                  disconnected = true;
                  return false;
                }
              }
            } else if (type == "response.completed") {
              const auto it = event.find("response");
              // Only stored here: the done line is written after the transfer has returned, so
              // that a later failure event can still turn the outcome into an error.
              if (it != event.end()) finished = *it;
            } else if (type == "error" || type == "response.failed") {
              event_failure =
                  StreamEventFailure{cut_code_points(to_json_text(event), MAX_FAILURE_EVENT_CHARS)};
              return false;
            }
            return true;
          } catch (...) {
            // Keeps the exception, for example one thrown by write_line, until the transfer has
            // returned and it can be raised again outside the client's code.
            callback_failure = std::current_exception();
            return false;
          }
        },
        [&] {
          // This second callback tells the client whether to go on; it notices a shutdown or a
          // departed reader even when no event arrives to trigger a write.
          if (ctx.stopping.load() || ctx.drain_expired.load()) return false;
          if (client_present && !client_present()) {
            disconnected = true;
            return false;
          }
          return true;
        });
    // The server is shutting down: the connection goes with it, so nothing more is written.
    if (ctx.stopping.load()) return;
    if (disconnected) return client_gone();
    // If the completed response had already arrived when the drain time ran out, this is skipped
    // and the normal done line is written. A recorded failure also goes on to its own report
    // below.
    if (ctx.drain_expired.load() && !finished && !event_failure && !callback_failure) {
      log_warning("Chat stream ended: the drain time ran out");
      if (!write_line(error_line(SHUTDOWN_FAILURE_KIND))) client_gone();
      return;
    }
    // Thrown into the catch block just below, so that failures found in events and failures raised
    // by the client share one place that logs and writes the error line.
    if (event_failure) throw *event_failure;
    if (callback_failure) std::rethrow_exception(callback_failure);
    if (!write_line(done_line(ctx, request.model, finished))) return client_gone();
  } catch (...) {
    // A transfer aborted for a gone client may surface as a client failure: still a disconnect.
    if (disconnected) return client_gone();
    StreamFailure failure;
    // Recorded causes come before the exception in flight, which may only be the client's reaction
    // to the handler having stopped the transfer.
    if (event_failure) {
      failure = {"RuntimeError", "RuntimeError: " + event_failure->text};
    } else if (callback_failure) {
      try {
        // Raised again in a nested try so that describe_current_exception sees the recorded
        // exception and not the outer one.
        std::rethrow_exception(callback_failure);
      } catch (...) {
        failure = describe_current_exception();
      }
    } else {
      failure = describe_current_exception();
    }
    log_error("Chat stream failed", failure.details);
    // The start line and perhaps some deltas are already out, so the failure can only be told as
    // one more line of the stream.
    if (!write_line(error_line(failure.kind))) client_gone();
  }
}

}  // namespace pellora::backend
