// The producer of one /chat/stream body: start, deltas as they arrive, then done or error.
// Event-driven: the upstream transfer runs on the connection's loop and each event is relayed as
// it is read.
#include "backend/api/chat_stream.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/base/http_error.h"
#include "backend/base/json_text.h"
#include "backend/base/log.h"
#include "backend/base/text.h"
#include "backend/metrics/stream_metrics.h"
#include "backend/service/pricing.h"
#include "backend/upstream/openai_client.h"
#include "backend/upstream/openai_failure.h"
#include "backend/upstream/openai_stream_call.h"

namespace pellora::backend {
namespace {

// What ended a stream that did not finish: the kind for the error line, the details for the log
// and what the user can act on.
struct StreamFailure {
  std::string kind;
  std::string details;
  std::string reason = {};
  std::string message = {};  // the line's text when it is not "AI request failed ({kind})."
  std::string upstream_request_id = {};
};

// The sentence of a stream that ended before any of its closing events.
constexpr const char* CUT_OFF_MESSAGE = "The answer was cut off before it finished.";
constexpr std::size_t MAX_REASON_CHARS = 600;

std::string start_line(const std::string& model, const std::string& request_id) {
  nlohmann::ordered_json event;
  event["type"] = "start";
  event["model"] = model;
  if (!request_id.empty()) event["request_id"] = request_id;
  return ndjson(event);
}

// The line of every relayed piece, written straight (the same text as ndjson() of the event).
std::string delta_line(const std::string& delta) {
  static constexpr std::string_view head = "{\"type\": \"delta\", \"delta\": ";
  std::string line;
  line.reserve(head.size() + delta.size() + 8);
  line += head;
  append_json_string(line, delta);
  line += "}\n";
  return line;
}

std::string error_line(const StreamFailure& failure) {
  nlohmann::ordered_json event;
  event["type"] = "error";
  event["message"] =
      failure.message.empty() ? "AI request failed (" + failure.kind + ")." : failure.message;
  if (!failure.reason.empty()) {
    event["reason"] = cut_code_points(sanitize_utf8(failure.reason), MAX_REASON_CHARS);
  }
  return ndjson(event);
}

std::string done_line(const BackendContext& ctx, const std::string& model,
                      const std::optional<nlohmann::ordered_json>& finished,
                      const std::optional<std::string>& incomplete) {
  nlohmann::ordered_json usage = usage_dict(finished ? *finished : nlohmann::ordered_json());
  const long long calls = count_web_search_calls(finished);
  const double credits = calculate_credits(ctx.settings, model, nlohmann::json(usage), calls);

  nlohmann::ordered_json event;
  event["type"] = "done";
  event["usage"] = std::move(usage);
  event["credits_used"] = credits;
  event["web_search_calls"] = calls;
  event["sources"] = extract_sources(finished);
  if (incomplete) event["incomplete"] = *incomplete;
  return ndjson(event);
}

// The failure kind and log details of whatever escaped the stream.
StreamFailure describe_current_exception() {
  try {
    throw;
  } catch (const HttpError& e) {
    return {"HTTPException", "HTTPException: " + std::to_string(e.status) + ": " + e.detail,
            e.detail};
  } catch (const OpenAIError& e) {
    return {e.kind,
            e.kind + ": " + e.what(),
            e.reason.empty() ? e.what() : e.reason,
            {},
            e.upstream_request_id};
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

class LoopChatStreamRun final : public ChatStreamRun,
                                public std::enable_shared_from_this<LoopChatStreamRun> {
 public:
  LoopChatStreamRun(const BackendContext& ctx, TransferLoop& loop, ChatRequest request, Sink sink,
                    LogContext log_context)
      : _ctx(ctx),
        _loop(loop),
        _request(std::move(request)),
        _sink(std::move(sink)),
        _log_context(std::move(log_context)) {}

  void begin(std::vector<nlohmann::ordered_json> input) {
    nlohmann::ordered_json body = build_stream_request_body(_request, std::move(input));
    if (!_sink.write_line(start_line(_request.model, _log_context.request_id))) return gone();
    std::shared_ptr<OpenAIClient> client;
    try {
      client = openai_client(_ctx);
    } catch (...) {
      return fail(describe_current_exception());
    }
    std::weak_ptr<LoopChatStreamRun> weak = weak_from_this();
    StreamCall::Handlers handlers;
    handlers.on_event = [weak](const nlohmann::ordered_json& event) {
      auto self = weak.lock();
      return self && self->on_event(event);
    };
    handlers.on_end = [weak](std::exception_ptr failure) {
      if (auto self = weak.lock()) self->on_end(failure);
    };
    try {
      _call = StreamCall::start(_loop, client->options(), std::move(body), std::move(handlers));
    } catch (...) {
      fail(describe_current_exception());
    }
  }

  void hold() override {
    if (_call && !_ended) _call->hold();
  }
  void resume() override {
    if (_call && !_ended) _call->resume();
  }

  void client_gone() override {
    if (_ended) return;
    abort_call();
    gone();
  }

  void stop() override {
    if (_ended) return;
    abort_call();
    _metrics.ended(StreamOutcome::error, SHUTDOWN_FAILURE_KIND);
    end();
  }

  void expire() override {
    if (_ended) return;
    abort_call();
    ScopedLogContext scope(_log_context);
    log_warning("Chat stream ended: the drain time ran out");
    _metrics.ended(StreamOutcome::error, SHUTDOWN_FAILURE_KIND);
    if (!_sink.write_line(error_line({SHUTDOWN_FAILURE_KIND, {}}))) return gone();
    end();
  }

 private:
  // Runs inside the upstream transfer: nothing may be thrown through it.
  bool on_event(const nlohmann::ordered_json& event) {
    try {
      const auto step = _events.take(event);
      if (!step.text.empty() && !_sink.write_line(delta_line(std::string(step.text)))) {
        _disconnected = true;
        return false;
      }
      if (!step.text.empty()) _metrics.delta();
      return !step.stop;
    } catch (...) {
      _callback_failure = std::current_exception();
      return false;
    }
  }

  void on_end(std::exception_ptr failure) {
    if (_call) _upstream_request_id = _call->upstream_request_id();
    _call.reset();
    if (_ended) return;
    // The server is shutting down: the connection goes with it, so nothing more is written.
    if (_ctx.stopping.load()) {
      _metrics.ended(StreamOutcome::error, SHUTDOWN_FAILURE_KIND);
      return end();
    }
    // A transfer aborted for a gone client may surface as a client failure: still a disconnect.
    if (_disconnected) return gone();
    if (const auto& event_failure = _events.failure()) {
      return fail({"RuntimeError", "RuntimeError: " + event_failure->text, event_failure->reason});
    }
    if (!failure) failure = _callback_failure;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        return fail(describe_current_exception());
      }
    }
    if (!_events.ended()) {
      // Every real answer stream closes with one of its four closing events: this one was cut
      // (by the service or a proxy), so a "done" would report a partial answer as whole.
      return fail({"UpstreamCutOff",
                   "Upstream failure: the answer stream ended without response.completed, "
                   "response.incomplete, response.failed or error",
                   "The service's answer stream ended before its final event.", CUT_OFF_MESSAGE});
    }
    std::string line;
    try {
      line = done_line(_ctx, _request.model, _events.finished(), _events.incomplete());
    } catch (...) {
      return fail(describe_current_exception());
    }
    if (!_sink.write_line(std::move(line))) return gone();
    _metrics.ended(_events.incomplete() ? StreamOutcome::incomplete : StreamOutcome::done);
    end();
  }

  // The upstream's callbacks run outside the request's scope: its records are tied here.
  void fail(const StreamFailure& failure) {
    if (_upstream_request_id.empty()) _upstream_request_id = failure.upstream_request_id;
    ScopedLogContext scope(_log_context);
    log_error(upstream_failure_message("Chat stream failed", _upstream_request_id),
              failure.details);
    _metrics.ended(StreamOutcome::error, failure.kind);
    if (!_sink.write_line(error_line(failure))) return gone();
    end();
  }

  void gone() {
    ScopedLogContext scope(_log_context);
    log_info("Client disconnected from stream");
    _metrics.ended(StreamOutcome::stopped);
    end();
  }

  void end() {
    if (_ended) return;
    _ended = true;
    auto finish = std::move(_sink.end);
    _sink = {};
    if (finish) finish();
  }

  void abort_call() {
    if (auto call = std::move(_call)) call->cancel();
  }

  const BackendContext& _ctx;
  TransferLoop& _loop;
  ChatRequest _request;
  Sink _sink;
  LogContext _log_context;
  std::string _upstream_request_id;  // of the upstream's answer, once the call has ended
  std::shared_ptr<StreamCall> _call;
  StreamEventReader _events{_ctx.settings.openai_api_key};
  std::exception_ptr _callback_failure;
  bool _disconnected = false;
  bool _ended = false;
  StreamMetrics _metrics;  // its clock starts with the start line
};

}  // namespace

std::shared_ptr<ChatStreamRun> ChatStreamRun::start(const BackendContext& ctx, TransferLoop& loop,
                                                    ChatRequest request,
                                                    std::vector<nlohmann::ordered_json> input,
                                                    Sink sink, LogContext log_context) {
  auto run = std::make_shared<LoopChatStreamRun>(ctx, loop, std::move(request), std::move(sink),
                                                 std::move(log_context));
  run->begin(std::move(input));
  return run;
}

}  // namespace pellora::backend
