/*
 * Serves the backend's HTTP routes on cpp-httplib and controls the server's life from bind() to
 * stop(). Each request first passes the pre-routing handler, which answers CORS preflights and
 * wrong methods, then reaches its route handler, which checks the token and, for the two POST
 * routes, also validates the body, refuses while draining and counts against the rate limit.
 * Failures travel as exceptions and become JSON "detail" bodies. bind() must succeed before
 * serve(), which blocks; drain_and_stop() waits for open streams, counted by tickets under
 * _drain_lock, before it calls stop().
 */
#include "backend/server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <optional>

#include "backend/chat_stream.h"
#include "backend/connection_watch.h"
#include "backend/context.h"
#include "backend/duvizirer.h"
#include "backend/guards.h"
#include "backend/http_error.h"
#include "backend/identity.h"
#include "backend/json_text.h"
#include "backend/log.h"
#include "backend/pricing.h"
#include "backend/redis_rate_limiter.h"
#include "backend/request_records.h"
#include "backend/task_queue.h"
#include "backend/text.h"

namespace pellora::backend {

using nlohmann::ordered_json;

// cpp-httplib keeps its listening socket protected; we need it to raise the backlog (the
// library's fixed backlog of 5 stalls bursts of connects) and to close a never-served socket.
class PelloraHttpServer : public httplib::Server {
 public:
  // Calling listen() again on a socket that already listens only changes its backlog, so this must
  // come after a successful bind.
  void raise_backlog() {
    const auto fd = svr_sock_.load();
    if (fd != INVALID_SOCKET) ::listen(fd, SOMAXCONN);
  }
  // exchange() takes the descriptor out in the same step, so a second call, as from the destructor
  // after serve(), finds INVALID_SOCKET and cannot close a number the system has since given to
  // something else.
  void close_listener() {
    const auto fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::close(fd);
  }
};

namespace {

// Compared as whole strings, so an origin that carries a port matches neither entry.
constexpr std::array<const char*, 2> ALLOWED_ORIGINS = {"http://127.0.0.1", "http://localhost"};
constexpr const char* ALLOWED_METHODS = "GET, POST";
constexpr const char* ALLOWED_HEADERS = "Content-Type, X-Pellora-Token";

struct Route {
  const char* path;
  const char* method;
};
// Read by the pre-routing handler to answer 405. A new route needs an entry here as well as its
// handler: without the entry a wrong method would get 404, and HEAD would run the GET handler.
constexpr std::array<Route, 4> ROUTES = {
    {{"/health", "GET"}, {"/models", "GET"}, {"/clarify", "POST"}, {"/chat/stream", "POST"}}};

// Also gives the "detail" text of an error that has no body of its own, so a change here is
// visible to clients.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return status >= 500 ? "Server Error" : "Client Error";
  }
}

void send_json(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(to_json_text(body), "application/json");
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
  send_json(res, status, ordered_json{{"detail", detail}});
}

std::optional<std::string> access_token(const httplib::Request& req) {
  if (!req.has_header("X-Pellora-Token")) return std::nullopt;
  return req.get_header_value("X-Pellora-Token");
}

// The peer's address, or the caller a trusted proxy names in X-Forwarded-For.
std::string client_id(const Settings& settings, const httplib::Request& req) {
  if (req.remote_addr.empty()) return "unknown";
  // Without trusted proxies the header is ignored, since any client can write it.
  if (settings.trusted_proxies.empty()) return req.remote_addr;
  std::optional<std::string> forwarded;
  const std::size_t count = req.get_header_value_count("X-Forwarded-For");
  for (std::size_t i = 0; i < count; ++i) {
    // Repeated header lines are joined in order, "a" and "b" to "a,b"; with no such header the
    // value stays nullopt.
    forwarded = forwarded ? *forwarded + "," : std::string();
    *forwarded += req.get_header_value("X-Forwarded-For", i);
  }
  return settings.trusted_proxies.client_address(req.remote_addr, forwarded);
}

bool is_allowed_origin(const std::string& origin) {
  for (const char* o : ALLOWED_ORIGINS) {
    if (origin == o) return true;
  }
  return false;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim_ascii(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Headers a browser may send without asking, plus ours.
bool is_allowed_request_header(const std::string& name) {
  static const std::array<const char*, 5> allowed = {"content-type", "x-pellora-token", "accept",
                                                     "accept-language", "content-language"};
  const std::string n = lower_ascii(trim_ascii(name));
  // An empty name passes, so a missing request header or a stray comma is no failure.
  if (n.empty()) return true;
  for (const char* a : allowed) {
    if (n == a) return true;
  }
  return false;
}

// Collects every reason instead of stopping at the first: a foreign origin asking for GET with an
// unknown header gets 400 and "Disallowed CORS origin, headers". No token is asked for, as a
// browser sends none with a preflight.
void answer_preflight(const httplib::Request& req, httplib::Response& res) {
  const std::string origin = req.get_header_value("Origin");
  const std::string method = req.get_header_value("Access-Control-Request-Method");
  const std::string requested = req.get_header_value("Access-Control-Request-Headers");
  std::vector<std::string> failures;
  if (!is_allowed_origin(origin)) failures.emplace_back("origin");
  if (method != "GET" && method != "POST") failures.emplace_back("method");
  std::size_t start = 0;
  bool headers_ok = true;
  while (start <= requested.size()) {
    auto comma = requested.find(',', start);
    if (comma == std::string::npos) comma = requested.size();
    if (!is_allowed_request_header(requested.substr(start, comma - start))) headers_ok = false;
    start = comma + 1;
  }
  if (!headers_ok) failures.emplace_back("headers");
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Allow-Methods", ALLOWED_METHODS);
  res.set_header("Access-Control-Allow-Headers", ALLOWED_HEADERS);
  res.set_header("Access-Control-Max-Age", "600");
  if (is_allowed_origin(origin)) res.set_header("Access-Control-Allow-Origin", origin);
  if (failures.empty()) {
    send_detail(res, 200, "OK");
    return;
  }
  std::string text = "Disallowed CORS ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) text += ", ";
    text += failures[i];
  }
  send_detail(res, 400, text);
}

// Control characters in a logged path would forge log lines.
std::string printable(const std::string& s) {
  std::string out;
  for (const char c : sanitize_utf8(s)) {
    // The cast matters where char is signed: bytes of a UTF-8 character from 0x80 up would be
    // negative, count as below 0x20 and be escaped. A newline becomes the four characters \x0a.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// An absent type is taken as JSON. "Application/Problem+JSON; charset=utf-8" loses its parameters,
// is lowered to "application/problem+json" and passes by its suffix.
bool is_json_content_type(const std::string& content_type) {
  if (content_type.empty()) return true;
  std::string media = lower_ascii(trim_ascii(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  const auto slash = media.find('/');
  return slash != std::string::npos && media.size() >= 5 &&
         media.compare(media.size() - 5, 5, "+json") == 0;
}

// The body as a JSON value; throws ValidationError.
nlohmann::json read_body(const httplib::Request& req) {
  // A wrong content type becomes a validation error on the body, which the routes answer with 422;
  // at most 1000 code points of the body are echoed.
  if (!is_json_content_type(req.get_header_value("Content-Type"))) {
    ordered_json detail = ordered_json::array();
    detail.push_back(
        ordered_json{{"loc", ordered_json::array({"body"})},
                     {"msg", "Input should be a valid dictionary or object to extract fields from"},
                     {"type", "model_attributes_type"},
                     {"input", cut_code_points(sanitize_utf8(req.body), 1000)}});
    throw ValidationError(std::move(detail));
  }
  return parse_request_body(req.body);
}

}  // namespace

BackendServer::BackendServer(Settings settings, ServerOptions options)
    : ctx_(std::make_unique<BackendContext>(std::move(settings))),
      http_(std::make_unique<PelloraHttpServer>()),
      options_(std::move(options)) {
  if (ctx_->settings.redis_url) {
    limiter_ = std::make_unique<RedisRateLimiter>(*ctx_->settings.redis_url,
                                                  ctx_->settings.max_requests_per_minute);
  } else {
    limiter_ = std::make_unique<RateLimiter>(ctx_->settings.max_requests_per_minute,
                                             options_.monotonic_clock);
  }
  // The handlers capture these raw pointers, so the context and the limiter must stay in place as
  // long as the server can run a handler.
  const BackendContext* ctx = ctx_.get();
  RequestLimiter* limiter = limiter_.get();
  auto& svr = *http_;

  const auto max_threads = static_cast<std::size_t>(options_.max_worker_threads);
  svr.new_task_queue = [this, max_threads] {
    // The idle hook closes the race between a stop() and the start of serving.
    return new GrowingTaskQueue(8, max_threads, [this] {
      if (stop_requested_) http_->stop();
    });
  };
  svr.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which lets a second server bind a port that
  // is already served and then splits the connections between them. Keep SO_REUSEADDR only.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // 100 ms. The accept loop wakes at this interval to run the queue's idle hook; without it a
  // stop() that came just before serving would go unnoticed.
  svr.set_idle_interval(0, 100000);
  svr.set_keep_alive_max_count(1000);

  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    if (req.method == "OPTIONS" && !origin.empty() &&
        req.has_header("Access-Control-Request-Method")) {
      answer_preflight(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Set before routing, so refusals such as 405 carry the headers too; without them a page in a
    // browser could not read the error.
    if (is_allowed_origin(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
    const Route* found = nullptr;
    for (const auto& r : ROUTES) {
      if (req.path == r.path) found = &r;
    }
    // Unknown paths fall through: routing answers 404 and the error handler writes the body.
    if (found == nullptr) return httplib::Server::HandlerResponse::Unhandled;
    // Each route answers its one method only (HEAD included: it is not GET).
    if (req.method != found->method) {
      res.set_header("Allow", found->method);
      send_detail(res, 405, "Method Not Allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The library calls this for error statuses, including those a route set itself. A body already
  // present is kept; only an empty one, as from an unmatched path, is filled in.
  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_length_ > 0) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        send_detail(res, res.status, reason_phrase(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Last resort for what a handler let through. The cause goes to the log only; the client sees a
  // fixed text.
  svr.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log_error("Request failed: " + req.method + " " + printable(req.path), what);
        send_detail(res, 500, "Internal Server Error");
      });

  if (options_.access_log) {
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      log_info(req.remote_addr + ":" + std::to_string(req.remote_port) + " - \"" + req.method +
               " " + printable(req.path) + " " + printable(req.version) + "\" " +
               std::to_string(res.status) + " " + reason_phrase(res.status));
    });
  }

  // A draining server answers 503, so a health check can stop counting it as ready while open
  // streams still run. The key and the token are reported only as configured or not.
  svr.Get("/health", [ctx](const httplib::Request& req, httplib::Response& res) {
    try {
      require_access_token(ctx->settings, access_token(req));
      if (ctx->draining) {
        send_json(res, 503, ordered_json{{"status", "draining"}});
        return;
      }
      ordered_json body;
      body["status"] = "ok";
      body["service"] = APP_NAME;
      body["version"] = APP_VERSION;
      body["default_model"] = ctx->settings.default_model;
      body["openai_key_configured"] = !ctx->settings.openai_api_key.empty();
      body["token_required"] = !ctx->settings.backend_token.empty();
      send_json(res, 200, body);
    } catch (const HttpError& e) {
      send_detail(res, e.status, e.detail);
    }
  });

  // Keeps the catalog's order; unlike /health it does not look at draining.
  svr.Get("/models", [ctx](const httplib::Request& req, httplib::Response& res) {
    try {
      require_access_token(ctx->settings, access_token(req));
      ordered_json models = ordered_json::array();
      for (const auto& m : MODEL_CATALOG) {
        models.push_back(
            ordered_json{{"id", m.id}, {"label", m.label}, {"description", m.description}});
      }
      ordered_json body;
      body["default_model"] = ctx->settings.default_model;
      body["models"] = std::move(models);
      send_json(res, 200, body);
    } catch (const HttpError& e) {
      send_detail(res, e.status, e.detail);
    }
  });

  svr.Post("/clarify", [ctx, limiter](const httplib::Request& req, httplib::Response& res) {
    try {
      // The order decides which refusal a client sees: a bad body gives 422 before the token is
      // looked at, and only requests past the token and drain checks reach the rate limit. The
      // model is checked after that, so an unknown one still counts.
      const ClarifyRequest request = validate_clarify_request(read_body(req), ctx->settings);
      require_access_token(ctx->settings, access_token(req));
      if (ctx->draining) throw HttpError(503, DRAINING_DETAIL);
      limiter->rate_limit(client_id(ctx->settings, req));
      ensure_model(request.model);
      send_json(res, 200, run_duvizirer(*ctx, request));
    } catch (const ValidationError& e) {
      send_json(res, 422, ordered_json{{"detail", e.detail}});
    } catch (const HttpError& e) {
      send_detail(res, e.status, e.detail);
    } catch (const std::exception& e) {
      log_error("Clarify failed", e.what());
      send_detail(res, 500, "Internal Server Error");
    }
  });

  svr.Post("/chat/stream", [this, ctx, limiter](const httplib::Request& req,
                                                httplib::Response& res) {
    // Everything that can be refused with a proper status happens before the provider is set.
    // Request and input are shared because the provider, which must be copyable, runs after this
    // handler has returned.
    try {
      auto request =
          std::make_shared<ChatRequest>(validate_chat_request(read_body(req), ctx->settings));
      require_access_token(ctx->settings, access_token(req));
      if (ctx->draining) throw HttpError(503, DRAINING_DETAIL);
      limiter->rate_limit(client_id(ctx->settings, req));
      ensure_model(request->model);
      auto input = std::make_shared<std::vector<ordered_json>>(build_openai_input(*ctx, *request));
      res.status = 200;
      res.set_header("Cache-Control", "no-cache");
      const int connection =
          find_connection_socket(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
      // Held by the provider: the stream counts as open until the response is gone.
      auto ticket = _stream_ticket();
      res.set_chunked_content_provider(
          "application/x-ndjson",
          [ctx, request, input, connection, ticket](std::size_t, httplib::DataSink& sink) {
            const auto write_line = [&sink](const std::string& line) {
              if (!sink.is_writable()) return false;
              return sink.write(line.data(), line.size());
            };
            try {
              // The input is moved out, so this body can run only once; sink.done() below ends the
              // stream in that one run, after success and after a caught failure alike.
              generate(*ctx, *request, std::move(*input), write_line,
                       [connection] { return peer_still_connected(connection); });
            } catch (const std::exception& e) {
              // The status is already 200: a failure can only travel as the last line.
              log_error("Chat stream failed", e.what());
              write_line(ndjson(ordered_json{{"type", "error"},
                                             {"message", "AI request failed (RuntimeError)."}}));
            }
            sink.done();
            return true;
          });
    } catch (const ValidationError& e) {
      send_json(res, 422, ordered_json{{"detail", e.detail}});
    } catch (const HttpError& e) {
      send_detail(res, e.status, e.detail);
    } catch (const std::exception& e) {
      log_error("Chat stream failed", e.what());
      send_detail(res, 500, "Internal Server Error");
    }
  });
}

// stop() also wakes a waiting drain. A socket that was bound but never served is closed here,
// since no accept loop will do it.
BackendServer::~BackendServer() {
  stop();
  if (http_ && !http_->is_running()) http_->close_listener();
}

// Port 0 asks the system for a free port, and port() then gives the real one. False means already
// bound or that the address could not be taken; the fields change only on success.
bool BackendServer::bind(const std::string& host, int port) {
  if (bound_) return false;
  int bound_port = -1;
  if (port == 0) {
    bound_port = http_->bind_to_any_port(host);
  } else if (http_->bind_to_port(host, port)) {
    bound_port = port;
  }
  if (bound_port <= 0) return false;
  http_->raise_backlog();
  host_ = host;
  port_ = bound_port;
  bound_ = true;
  return true;
}

int BackendServer::port() const {
  return port_;
}

// Blocks until stop(). A stop() that came first is honoured here without serving; one that comes
// between this test and the accept loop is caught by the idle hook.
void BackendServer::serve() {
  if (!bound_) return;
  if (stop_requested_) {
    http_->close_listener();
    return;
  }
  if (options_.lifecycle_log) {
    log_info(std::string(APP_NAME) + " " + APP_VERSION + " running on http://" + host_ + ":" +
             std::to_string(port_) + " (Press CTRL+C to quit)");
  }
  http_->listen_after_bind();
  http_->close_listener();
  if (options_.lifecycle_log) log_info("Shutting down");
}

void BackendServer::stop() {
  {
    // The flag changes under the lock so that a drain cannot test it, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> guard(_drain_lock);
    stop_requested_ = true;
  }
  _drain_changed.notify_all();
  ctx_->stopping = true;
  if (http_) http_->stop();
}

std::shared_ptr<void> BackendServer::_stream_ticket() {
  {
    std::lock_guard<std::mutex> guard(_drain_lock);
    ++_open_streams;
  }
  // A shared_ptr runs its deleter even for a null pointer, so the last copy to go takes the stream
  // off the count, however the response ended. The deleter uses this server, which must outlive
  // each ticket.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard<std::mutex> guard(_drain_lock);
    --_open_streams;
    _drain_changed.notify_all();
  });
}

int BackendServer::open_streams() const {
  std::lock_guard<std::mutex> guard(_drain_lock);
  return _open_streams;
}

void BackendServer::drain_and_stop(std::chrono::milliseconds limit) {
  // Set before the wait so that the POST routes refuse new work; otherwise new streams could keep
  // the count above 0.
  ctx_->draining = true;
  std::unique_lock<std::mutex> lock(_drain_lock);
  if (options_.lifecycle_log) {
    log_info("Draining: " + std::to_string(_open_streams) + " open streams may finish within " +
             std::to_string(limit.count() / 1000) + " s");
  }
  const auto done = [this] { return _open_streams == 0 || stop_requested_; };
  if (!_drain_changed.wait_for(lock, limit, done)) {
    // Time is up: the streams end with their error line. They notice within about a second
    // (the upstream transfer's progress check); give them a little longer to write it.
    ctx_->drain_expired = true;
    _drain_changed.wait_for(lock, std::chrono::seconds(3), done);
  }
  // stop() takes _drain_lock itself, and the mutex is not recursive: calling it with the lock held
  // would deadlock.
  lock.unlock();
  stop();
}

bool BackendServer::is_running() const {
  return http_->is_running();
}

const BackendContext& BackendServer::context() const {
  return *ctx_;
}

httplib::Server& BackendServer::http_server() {
  return *http_;
}

}  // namespace pellora::backend
