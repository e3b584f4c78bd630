#pragma once
// GET /metrics: the Prometheus text of this process, for loopback callers and
// PELLORA_METRICS_FROM only. It needs no access token (a scraper sends none), so who may read it
// is decided by address, and everyone else is told there is no such route.
#include <optional>
#include <string>

#include "backend/http/http_message.h"

namespace pellora::backend {

struct BackendContext;
class RequestLimiter;

inline constexpr const char* METRICS_PATH = "/metrics";

// The refusal of a request for METRICS_PATH: 404 "Not Found" for a caller not allowed (also for
// other methods), 405 for another method than GET; nothing for a scrape to answer. `caller` is
// the address the rate limit counts (a trusted proxy's X-Forwarded-For taken into account).
std::optional<HttpResponse> refuse_metrics_request(const BackendContext& ctx,
                                                   const HttpRequest& request,
                                                   const std::string& caller);

// The scrape's answer. Reads /proc and may ask Redis: run it on the worker pool.
HttpResponse metrics_response(const BackendContext& ctx, RequestLimiter& limiter);

}  // namespace pellora::backend
