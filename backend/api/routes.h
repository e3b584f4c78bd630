#pragma once
// The backend's HTTP application without its transport: the route table, the guards in their
// order, the bodies of answers and refusals, and the start of an NDJSON stream. The network
// layer hands each parsed request here and carries out the decision.
#include <memory>
#include <string>
#include <vector>

#include "backend/http/http_handler.h"

namespace pellora::backend {

struct BackendContext;
class RequestLimiter;
class RateLimiter;

inline constexpr const char* DRAINING_DETAIL = "The backend is shutting down. Please retry.";

class BackendRoutes : public HttpHandler {
 public:
  BackendRoutes(const BackendContext& ctx, RequestLimiter& limiter);
  ~BackendRoutes() override;
  BackendRoutes(const BackendRoutes&) = delete;
  BackendRoutes& operator=(const BackendRoutes&) = delete;

  // Takes the request (its body is moved into the work). Never throws.
  RouteDecision route(std::shared_ptr<HttpRequest> request) const override;

  // Who sent the request: the peer, or the caller a trusted proxy names in X-Forwarded-For (the
  // address the rate limit counts).
  std::string caller(const HttpRequest& request) const override;

  // Each loop's upstream transfers: libcurl's multi handle and the loop's HTTP/2 connections.
  std::unique_ptr<LoopResources> make_loop_resources(boost::asio::io_context& io) const override;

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
  // Failed access-token attempts per caller, a window of their own.
  std::unique_ptr<RateLimiter> _token_failures;
  std::vector<Extra> _extra;

  // GET /metrics, off the I/O threads; 404 for callers who may not read it.
  RouteDecision metrics_decision(std::shared_ptr<HttpRequest> request) const;
};

}  // namespace pellora::backend
