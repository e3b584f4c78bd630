#include "backend/api/routes.h"

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "backend/api/chat_stream.h"
#include "backend/api/guards.h"
#include "backend/api/metrics_route.h"
#include "backend/base/http_error.h"
#include "backend/base/identity.h"
#include "backend/base/json_text.h"
#include "backend/base/log.h"
#include "backend/base/text.h"
#include "backend/http/cors.h"
#include "backend/http/http_message.h"
#include "backend/interviewer/duvizirer.h"
#include "backend/limits/rate_limiter.h"
#include "backend/service/context.h"
#include "backend/service/pricing.h"
#include "backend/service/request_records.h"
#include "backend/upstream/curl_multi_loop.h"
#include "backend/upstream/h2_client.h"

namespace pellora::backend {

using nlohmann::ordered_json;

namespace {

struct Route {
  const char* path;
  const char* method;
};
constexpr std::array<Route, 4> ROUTES = {
    {{"/health", "GET"}, {"/models", "GET"}, {"/clarify", "POST"}, {"/chat/stream", "POST"}}};

// What each I/O loop keeps for the answer streams: streamed answers over HTTPS go through the
// loop's HTTP/2 connections where they can, the rest through its libcurl multi handle.
struct RouteLoop : LoopResources {
  RouteLoop(boost::asio::io_context& io, RequestLimiter& shared_limiter)
      : http2(io), curl(io), limiter(shared_limiter.for_loop(io)) {
    curl.use_http2(&http2);
  }
  void abandon_all() override {
    if (limiter) limiter->abandon();
    curl.abandon_all();
    http2.abandon_all();
  }
  H2Client http2;  // outlives the transfers of `curl`
  CurlMultiLoop curl;
  // The rate limit on this loop, for a limiter that asks Redis; null for the in-memory one.
  std::unique_ptr<LoopLimiter> limiter;
};

// The loop a stream runs on: always one BackendRoutes made (make_loop_resources).
TransferLoop& transfers_of(LoopResources& loop) {
  return static_cast<RouteLoop&>(loop).curl;
}

// Bodies up to this size are validated on the I/O thread; larger ones on the worker pool, so a
// large upload never holds up the other connections of its loop.
constexpr std::size_t INLINE_BODY_BYTES = 64 * 1024;

HttpResponse json_response(int status, const ordered_json& body) {
  HttpResponse response;
  response.status = status;
  response.body = to_json_text(body);
  return response;
}

// The peer's address, or the caller that a trusted proxy names in X-Forwarded-For.
std::string client_id(const Settings& settings, const HttpRequest& request) {
  if (request.client_address.empty()) return "unknown";
  if (settings.trusted_proxies.empty()) return request.client_address;
  std::optional<std::string> forwarded;
  for (const auto& [name, value] : request.headers) {
    if (lower_ascii(name) != "x-forwarded-for") continue;
    forwarded = forwarded ? *forwarded + "," + value : value;
  }
  return settings.trusted_proxies.client_address(request.client_address, forwarded);
}

bool is_json_content_type(const std::string& content_type) {
  if (content_type.empty()) return true;
  std::string media = lower_ascii(trim_ascii(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  const auto slash = media.find('/');
  return slash != std::string::npos && media.size() >= 5 &&
         media.compare(media.size() - 5, 5, "+json") == 0;
}

// The body as a JSON value; throws ValidationError.
PrunedJson read_body(const HttpRequest& request) {
  if (!is_json_content_type(request.header_or_empty("Content-Type"))) {
    ordered_json detail = ordered_json::array();
    detail.push_back(
        ordered_json{{"loc", ordered_json::array({"body"})},
                     {"msg", "Input should be a valid dictionary or object to extract fields from"},
                     {"type", "model_attributes_type"},
                     {"input", cut_code_points(sanitize_utf8(request.body), 1000)}});
    throw ValidationError(std::move(detail));
  }
  return parse_request_body(request.body);
}

HttpResponse health(const BackendContext& ctx, RateLimiter& failures, const HttpRequest& request) {
  try {
    require_access_token(ctx.settings, request.header("X-Pellora-Token"), failures,
                         client_id(ctx.settings, request));
    // A balancer's health check sees the drain and sends new work elsewhere.
    if (ctx.draining) return json_response(503, ordered_json{{"status", "draining"}});
    ordered_json body;
    body["status"] = "ok";
    body["service"] = APP_NAME;
    body["version"] = APP_VERSION;
    body["default_model"] = ctx.settings.default_model;
    body["openai_key_configured"] = !ctx.settings.openai_api_key.empty();
    body["token_required"] = !ctx.settings.backend_token.empty();
    return json_response(200, body);
  } catch (const HttpError& e) {
    return detail_response(e.status, e.detail);
  }
}

HttpResponse models(const BackendContext& ctx, RateLimiter& failures, const HttpRequest& request) {
  try {
    require_access_token(ctx.settings, request.header("X-Pellora-Token"), failures,
                         client_id(ctx.settings, request));
    ordered_json list = ordered_json::array();
    for (const auto& m : MODEL_CATALOG) {
      list.push_back(
          ordered_json{{"id", m.id}, {"label", m.label}, {"description", m.description}});
    }
    ordered_json body;
    body["default_model"] = ctx.settings.default_model;
    body["models"] = std::move(list);
    return json_response(200, body);
  } catch (const HttpError& e) {
    return detail_response(e.status, e.detail);
  }
}

HttpResponse clarify(const BackendContext& ctx, RequestLimiter& limiter, RateLimiter& failures,
                     const HttpRequest& request) {
  try {
    const ClarifyRequest body = validate_clarify_request(read_body(request), ctx.settings);
    require_access_token(ctx.settings, request.header("X-Pellora-Token"), failures,
                         client_id(ctx.settings, request));
    if (ctx.draining) throw HttpError(503, DRAINING_DETAIL);
    limiter.rate_limit(client_id(ctx.settings, request));
    ensure_model(body.model);
    return json_response(200, run_duvizirer(ctx, body));
  } catch (const ValidationError& e) {
    return json_response(422, ordered_json{{"detail", e.detail}});
  } catch (const HttpError& e) {
    return detail_response(e.status, e.detail);
  } catch (const std::exception& e) {
    log_error("Clarify failed", e.what());
    return detail_response(500, "Internal Server Error");
  }
}

// The answer for what a chat stream request was refused with.
RouteAnswer chat_refusal(std::exception_ptr refusal) {
  RouteAnswer answer;
  try {
    std::rethrow_exception(refusal);
  } catch (const ValidationError& e) {
    answer.response = json_response(422, ordered_json{{"detail", e.detail}});
  } catch (const HttpError& e) {
    answer.response = detail_response(e.status, e.detail);
  } catch (const std::exception& e) {
    log_error("Chat stream failed", e.what());
    answer.response = detail_response(500, "Internal Server Error");
  }
  return answer;
}

// A chat stream's checks before the rate limit: the body, the token and the drain. The raw
// body goes once it is read: with files it is several MB, and the stream may last minutes.
ChatRequest chat_before_limit(const BackendContext& ctx, RateLimiter& failures,
                              HttpRequest& request) {
  const auto parsed = read_body(request);
  std::string().swap(request.body);
  ChatRequest body = validate_chat_request(parsed, ctx.settings);
  require_access_token(ctx.settings, request.header("X-Pellora-Token"), failures,
                       client_id(ctx.settings, request));
  if (ctx.draining) throw HttpError(503, DRAINING_DETAIL);
  return body;
}

// What the stream's records carry: the request's id, route and caller.
LogContext stream_log_context(const BackendContext& ctx, const HttpRequest& request) {
  return LogContext{request.request_id, request.path, client_id(ctx.settings, request)};
}

// A chat stream that passed the rate limit: the model, then the stream itself.
RouteAnswer chat_after_limit(const BackendContext& ctx, ChatRequest body, LogContext log_context) {
  RouteAnswer answer;
  ensure_model(body.model);
  auto input = std::make_shared<std::vector<ordered_json>>(build_openai_input(ctx, body));
  std::vector<AttachmentInput>().swap(body.attachments);  // in the input now
  auto chat = std::make_shared<ChatRequest>(std::move(body));
  answer.response.status = 200;
  answer.response.content_type = "application/x-ndjson";
  answer.response.headers.emplace_back("Cache-Control", "no-cache");
  const BackendContext* context = &ctx;
  // The stream counts as open (for draining) until it is sent or its connection goes.
  answer.keep_until_sent = ctx.open_streams.ticket();
  answer.stream = [context, chat, input, log_context](LoopResources& loop,
                                                      BodyStream::Sink sink) {
    return ChatStreamRun::start(*context, transfers_of(loop), std::move(*chat), std::move(*input),
                                std::move(sink), log_context);
  };
  return answer;
}

RouteAnswer chat_stream(const BackendContext& ctx, RequestLimiter& limiter, RateLimiter& failures,
                        HttpRequest& request) {
  try {
    ChatRequest body = chat_before_limit(ctx, failures, request);
    limiter.rate_limit(client_id(ctx.settings, request));
    return chat_after_limit(ctx, std::move(body), stream_log_context(ctx, request));
  } catch (...) {
    return chat_refusal(std::current_exception());
  }
}

// The same on the loop's own Redis connection: the I/O thread goes on serving while Redis
// answers, and the request never waits for a worker.
void chat_stream_on_loop(const BackendContext& ctx, RateLimiter& failures,
                         std::shared_ptr<HttpRequest> request, LoopLimiter& limiter,
                         std::function<void(RouteAnswer)> answer) {
  std::optional<ChatRequest> body;
  try {
    body.emplace(chat_before_limit(ctx, failures, *request));
  } catch (...) {
    return answer(chat_refusal(std::current_exception()));
  }
  auto chat = std::make_shared<ChatRequest>(std::move(*body));
  const BackendContext* context = &ctx;
  LogContext log_context = stream_log_context(ctx, *request);
  limiter.rate_limit(
      client_id(ctx.settings, *request),
      [context, chat, log_context, answer = std::move(answer)](std::exception_ptr refusal) {
        // Redis answers later, outside the request's own scope: its records still carry it.
        ScopedLogContext scope(log_context);
        if (refusal) return answer(chat_refusal(refusal));
        try {
          answer(chat_after_limit(*context, std::move(*chat), log_context));
        } catch (...) {
          answer(chat_refusal(std::current_exception()));
        }
      });
}

RouteAnswer with_cors(const HttpRequest& request, RouteAnswer answer) {
  add_cors_headers(request, answer.response);
  return answer;
}

RouteAnswer plain(const HttpRequest& request, HttpResponse response) {
  RouteAnswer answer;
  answer.response = std::move(response);
  return with_cors(request, std::move(answer));
}

}  // namespace

BackendRoutes::BackendRoutes(const BackendContext& ctx, RequestLimiter& limiter)
    : _ctx(ctx),
      _limiter(limiter),
      _token_failures(std::make_unique<RateLimiter>(ctx.settings.max_token_failures_per_minute)) {}

BackendRoutes::~BackendRoutes() = default;

void BackendRoutes::add_route(std::string method, std::string path, DeferredHandler handler) {
  _extra.push_back({std::move(method), std::move(path), std::move(handler)});
}

std::string BackendRoutes::caller(const HttpRequest& request) const {
  return client_id(_ctx.settings, request);
}

std::unique_ptr<LoopResources> BackendRoutes::make_loop_resources(
    boost::asio::io_context& io) const {
  return std::make_unique<RouteLoop>(io, _limiter);
}

RouteDecision BackendRoutes::route(std::shared_ptr<HttpRequest> request) const {
  RouteDecision decision;
  const HttpRequest& req = *request;
  if (auto preflight = answer_preflight(req)) {
    decision.now = RouteAnswer{std::move(*preflight), {}};
    return decision;
  }
  for (const Extra& extra : _extra) {
    if (req.path == extra.path && req.method == extra.method) {
      const DeferredHandler handler = extra.handler;
      decision.deferred = [handler, request](Reply reply) {
        handler(*request, [request, reply](HttpResponse response) {
          add_cors_headers(*request, response);
          reply(std::move(response));
        });
      };
      return decision;
    }
  }
  if (req.path == METRICS_PATH) return metrics_decision(request);
  const Route* found = nullptr;
  for (const auto& r : ROUTES) {
    if (req.path == r.path) found = &r;
  }
  if (found == nullptr) {
    decision.now = plain(req, detail_response(404, "Not Found"));
    return decision;
  }
  // Each route answers its one method only (HEAD included: it is not GET).
  if (req.method != found->method) {
    HttpResponse refusal = detail_response(405, "Method Not Allowed");
    refusal.headers.emplace_back("Allow", found->method);
    decision.now = plain(req, std::move(refusal));
    return decision;
  }
  const std::string path = found->path;
  if (path == "/health") {
    decision.now = plain(req, health(_ctx, *_token_failures, req));
  } else if (path == "/models") {
    decision.now = plain(req, models(_ctx, *_token_failures, req));
  } else if (path == "/clarify") {
    // The duvizirer waits for the model: never on an I/O thread.
    const BackendContext* ctx = &_ctx;
    RequestLimiter* limiter = &_limiter;
    RateLimiter* failures = _token_failures.get();
    decision.on_pool = [ctx, limiter, failures, request] {
      return plain(*request, clarify(*ctx, *limiter, *failures, *request));
    };
  } else {
    const BackendContext* ctx = &_ctx;
    RequestLimiter* limiter = &_limiter;
    RateLimiter* failures = _token_failures.get();
    auto work = [ctx, limiter, failures, request] {
      return with_cors(*request, chat_stream(*ctx, *limiter, *failures, *request));
    };
    if (req.body.size() > INLINE_BODY_BYTES) {
      decision.on_pool = std::move(work);
    } else if (_limiter.may_block()) {
      // Redis is asked on the loop's own connection, without blocking the loop.
      decision.on_loop = [ctx, limiter, failures, request](LoopResources& loop,
                                                  std::function<void(RouteAnswer)> answer) {
        LoopLimiter* on_loop = static_cast<RouteLoop&>(loop).limiter.get();
        if (!on_loop) {
          // A limiter that may block but has no form for the loop (none today).
          return answer(with_cors(*request, chat_stream(*ctx, *limiter, *failures, *request)));
        }
        auto with_headers = [request, answer = std::move(answer)](RouteAnswer done) {
          answer(with_cors(*request, std::move(done)));
        };
        chat_stream_on_loop(*ctx, *failures, request, *on_loop, std::move(with_headers));
      };
    } else {
      decision.now = work();
    }
  }
  return decision;
}

RouteDecision BackendRoutes::metrics_decision(std::shared_ptr<HttpRequest> request) const {
  RouteDecision decision;
  if (auto refusal = refuse_metrics_request(_ctx, *request, caller(*request))) {
    decision.now = plain(*request, std::move(*refusal));
    return decision;
  }
  const BackendContext* ctx = &_ctx;
  RequestLimiter* limiter = &_limiter;
  decision.on_pool = [ctx, limiter, request] {
    return plain(*request, metrics_response(*ctx, *limiter));
  };
  return decision;
}

}  // namespace pellora::backend
