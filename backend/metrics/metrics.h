#pragma once
// The backend's metrics, one registry per process (a scrape is of a process: its RSS, files and
// CPU are the process's). Every hook is thread-safe and, once its label row exists, one atomic
// update; label rows come from small fixed sets, so no request can grow the registry.
#include <string>
#include <string_view>

namespace pellora::backend {

// How a /chat/stream answer ended.
enum class StreamOutcome { done, incomplete, stopped, error };
// Which upstream exchange: a streamed answer or a blocking call (the duvizirer).
enum class UpstreamCall { stream, request };
enum class UpstreamTransport { http2, curl };
// Which limit refused with 429: AI requests per caller, or failed access-token attempts.
enum class RateLimit { requests, token_failures };

// One answered request. `path` is the request's path: the backend's own routes are counted by
// name, anything else (and a request refused before its path was read: empty) as "other".
void count_http_request(std::string_view path, int status);

// A stream's end; `cause` (the failure kind of its error line) only for StreamOutcome::error.
void count_stream_outcome(StreamOutcome outcome, std::string_view cause = {});
void observe_first_delta_seconds(double seconds);
void observe_upstream_exchange_seconds(UpstreamCall call, double seconds);
void count_upstream_retry(UpstreamCall call);
void upstream_connection_opened(UpstreamTransport transport);
void upstream_connection_closed(UpstreamTransport transport);
void count_rate_limit_refusal(RateLimit limit);
// What the rate limiter last saw of Redis; the metric shows only once Redis is in use.
void set_redis_up(bool up);

// The state a scrape reads from the server that answers it.
struct ScrapeState {
  int open_streams = 0;
  bool draining = false;
};

// The whole registry in the Prometheus text format (version 0.0.4), the process's figures read
// now. Reads /proc: call it off the I/O threads.
std::string metrics_text(const ScrapeState& state);

inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace pellora::backend
