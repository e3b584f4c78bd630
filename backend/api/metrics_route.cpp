/*
 * Decides whether a metrics request is refused, and builds the metrics response; an empty optional
 * from the first step means no objection.
 */
#include "backend/api/metrics_route.h"

#include "backend/limits/rate_limiter.h"
#include "backend/metrics/metrics.h"
#include "backend/metrics/metrics_readers.h"
#include "backend/service/context.h"

namespace pellora::backend {

std::optional<HttpResponse> refuse_metrics_request(const BackendContext& ctx,
                                                   const HttpRequest& request,
                                                   const std::string& caller) {
  // The caller is tested before the method, so one who may not read gets 404 for a POST too, not a
  // 405 that would reveal the route.
  if (!may_read_metrics(ctx.settings.metrics_from, caller)) {
    return detail_response(404, "Not Found");
  }
  if (request.method != "GET") {
    HttpResponse refusal = detail_response(405, "Method Not Allowed");
    refusal.headers.emplace_back("Allow", "GET");
    return refusal;
  }
  return std::nullopt;
}

HttpResponse metrics_response(const BackendContext& ctx, RequestLimiter& limiter) {
  limiter.check_health();
  HttpResponse response;
  response.content_type = METRICS_CONTENT_TYPE;
  // Keeps caches from storing figures that are soon out of date.
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = metrics_text({ctx.open_streams.count(), ctx.draining.load()});
  return response;
}

}  // namespace pellora::backend
