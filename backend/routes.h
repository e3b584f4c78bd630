#pragma once
// The backend's HTTP application without its transport: the route table, the guards in their
// order, the bodies of answers and refusals, and the start of an NDJSON stream. The network
// layer hands each parsed request here and carries out the decision.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/chat_stream.h"
#include "backend/http_message.h"
#include "backend/transfer_loop.h"

namespace pellora::backend {

struct BackendContext;
class RequestLimiter;

// A whole answer, or (with `stream` set) the status line and headers of an NDJSON stream whose
// body the returned producer writes.
struct RouteAnswer {
  HttpResponse response;
  std::function<std::shared_ptr<ChatStreamRun>(TransferLoop& loop, ChatStreamRun::Sink sink)>
      stream;
  // Kept by the connection until the stream's last byte is written (or the connection ends).
  std::shared_ptr<void> keep_until_sent{};
};

inline constexpr const char* DRAINING_DETAIL = "The backend is shutting down. Please retry.";

// Reply to a request later, from any thread.
using Reply = std::function<void(HttpResponse response)>;
// A route of a test or benchmark that answers when it likes.
using DeferredHandler = std::function<void(const HttpRequest& request, Reply reply)>;

// What the network layer does with one request: answer at once (cheap work, on the I/O thread),
// run blocking work on the worker pool and answer with its result, or hand a reply to a
// deferred handler.
struct RouteDecision {
  std::optional<RouteAnswer> now;
  std::function<RouteAnswer()> on_pool;
  std::function<void(Reply reply)> deferred;
};

class BackendRoutes {
 public:
  BackendRoutes(const BackendContext& ctx, RequestLimiter& limiter);

  // Takes the request (its body is moved into the work). Never throws.
  RouteDecision route(std::shared_ptr<HttpRequest> request) const;

  // Who sent the request: the peer, or the caller a trusted proxy names in X-Forwarded-For (the
  // address the rate limit counts).
  std::string caller(const HttpRequest& request) const;

  // Adds a route before serving begins (tests and benchmarks).
  void add_route(std::string method, std::string path, DeferredHandler handler);

 private:
  struct Extra {
    std::string method;
    std::string path;
    DeferredHandler handler;
  };
  const BackendContext& _ctx;
  RequestLimiter& _limiter;
  std::vector<Extra> _extra;
};

// A JSON answer {"detail": detail} with the status.
HttpResponse detail_response(int status, const std::string& detail);

}  // namespace pellora::backend
