/*
 * Keeps the process's Prometheus registry behind free functions, so callers need no client library
 * types. Each function goes through metrics(), which builds the single Metrics object on first
 * use. Rows with a fixed label set are created in the constructor and reached by enum value;
 * request rows and the Redis row are created when first needed and cached in atomics, while error
 * causes are looked up each time. A scrape passes in the server's state, collects the registry,
 * appends freshly read process figures and serializes the result.
 */
#include "backend/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <sstream>

#include "backend/base/identity.h"
#include "backend/metrics/process_stats.h"

namespace pellora::backend {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// The routes counted by name; the last row is everything else.
constexpr std::array<const char*, 6> ROUTE_LABELS = {"/health",      "/models",  "/clarify",
                                                     "/chat/stream", "/metrics", "other"};
// A status is stored at its distance from this value: 100 is slot 0 and 599 is slot 499.
constexpr int LOWEST_STATUS = 100;
constexpr int STATUS_ROWS = 500;  // 100..599

// Matches the whole path exactly, so "/models" gives row 1 while "/models/" and an empty path give
// row 5, "other". The loop stops before the last label because that row is the fallback.
std::size_t route_row(std::string_view path) {
  for (std::size_t i = 0; i + 1 < ROUTE_LABELS.size(); ++i) {
    if (path == ROUTE_LABELS[i]) return i;
  }
  return ROUTE_LABELS.size() - 1;
}

// The error case leaves the switch and shares the final return, which also gives the function a
// result for a value outside the enum.
const char* outcome_label(StreamOutcome outcome) {
  switch (outcome) {
    case StreamOutcome::done:
      return "done";
    case StreamOutcome::incomplete:
      return "incomplete";
    case StreamOutcome::stopped:
      return "stopped";
    case StreamOutcome::error:
      break;
  }
  return "error";
}

// Failure kinds are short names of the code's own ("APIStatusError"); anything else is folded
// so a label can never carry free text.
std::string cause_label(std::string_view cause) {
  // "APIStatusError" passes with 14 letters; "HTTP 500" becomes "Other" because of its blank and
  // digits. The length limit and the letters-only test both apply before the text can become a
  // label.
  if (cause.empty() || cause.size() > 40) return "Other";
  for (const char c : cause) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter) return "Other";
  }
  return std::string(cause);
}

// Owns the registry and keeps references and pointers to rows inside it, so the hot paths skip the
// label lookup. The registry owns the families and they own their rows; nothing here removes a
// row, so the cached pointers stay valid as long as this object.
class Metrics {
 public:
  Metrics()
      : _requests(prometheus::BuildCounter()
                      .Name("pellora_http_requests_total")
                      .Help("Answered HTTP requests by route and status.")
                      .Register(_registry)),
        _streams(prometheus::BuildCounter()
                     .Name("pellora_chat_streams_total")
                     .Help("Ended /chat/stream answers by outcome.")
                     .Register(_registry)),
        _stream_errors(prometheus::BuildCounter()
                           .Name("pellora_chat_stream_errors_total")
                           .Help("/chat/stream answers that ended with an error line, by cause.")
                           .Register(_registry)),
        _first_delta(prometheus::BuildHistogram()
                         .Name("pellora_chat_first_delta_seconds")
                         .Help("Time from a stream's start line to its first delta.")
                         .Register(_registry)
                         .Add({}, Histogram::BucketBoundaries{0.05, 0.1, 0.25, 0.5, 1, 2, 3, 5, 8,
                                                              13, 20, 30, 60})),
        _exchange(prometheus::BuildHistogram()
                      .Name("pellora_upstream_exchange_seconds")
                      .Help("Time of one upstream call, retries included, to its end.")
                      .Register(_registry)),
        _retries(prometheus::BuildCounter()
                     .Name("pellora_upstream_retries_total")
                     .Help("Upstream calls sent again after a failure.")
                     .Register(_registry)),
        _connections(prometheus::BuildGauge()
                         .Name("pellora_upstream_connections")
                         .Help("Open upstream connections by transport.")
                         .Register(_registry)),
        _connections_opened(prometheus::BuildCounter()
                                .Name("pellora_upstream_connections_opened_total")
                                .Help("Upstream connections opened, by transport.")
                                .Register(_registry)),
        _refusals(prometheus::BuildCounter()
                      .Name("pellora_rate_limit_refusals_total")
                      .Help("Requests refused with 429, by the limit that refused them.")
                      .Register(_registry)),
        _redis(prometheus::BuildGauge()
                   .Name("pellora_redis_up")
                   .Help("1 while the shared rate-limit windows in Redis answer, else 0.")
                   .Register(_registry)),
        _open_streams(prometheus::BuildGauge()
                          .Name("pellora_open_streams")
                          .Help("Answer streams open now.")
                          .Register(_registry)
                          .Add({})),
        _draining(prometheus::BuildGauge()
                      .Name("pellora_draining")
                      .Help("1 while the backend drains at shutdown, else 0.")
                      .Register(_registry)
                      .Add({})) {
    // Creating the four rows up front makes each outcome appear as 0 in a scrape before it first
    // happens. The enum value is the index, so a new outcome needs an entry here and a larger
    // _outcome_rows.
    for (const auto outcome : {StreamOutcome::done, StreamOutcome::incomplete,
                               StreamOutcome::stopped, StreamOutcome::error}) {
      _outcome_rows[static_cast<std::size_t>(outcome)] =
          &_streams.Add({{"outcome", outcome_label(outcome)}});
    }
    const Histogram::BucketBoundaries exchange_buckets{0.1, 0.25, 0.5, 1,  2.5, 5,   10,
                                                       20,  30,   60,  90, 120, 180, 300};
    // Here index 0 must be UpstreamCall::stream and 1 UpstreamCall::request, since the hooks index
    // by enum value. Reordering the enum without these lines would swap the labels silently.
    _exchange_rows[0] = &_exchange.Add({{"call", "stream"}}, exchange_buckets);
    _exchange_rows[1] = &_exchange.Add({{"call", "request"}}, exchange_buckets);
    _retry_rows[0] = &_retries.Add({{"call", "stream"}});
    _retry_rows[1] = &_retries.Add({{"call", "request"}});
    // The same tie holds for UpstreamTransport: http2 is 0 and curl is 1, in both the gauge and
    // the counter rows.
    _connection_rows[0] = &_connections.Add({{"transport", "http2"}});
    _connection_rows[1] = &_connections.Add({{"transport", "curl"}});
    _opened_rows[0] = &_connections_opened.Add({{"transport", "http2"}});
    _opened_rows[1] = &_connections_opened.Add({{"transport", "curl"}});
    // Follows the order of RateLimit: requests is 0, token_failures is 1.
    _refusal_rows[0] = &_refusals.Add({{"limit", "requests"}});
    _refusal_rows[1] = &_refusals.Add({{"limit", "token_failures"}});
    prometheus::BuildGauge()
        .Name("pellora_build_info")
        .Help("The backend's name and version (always 1).")
        .Register(_registry)
        .Add({{"service", APP_NAME}, {"version", APP_VERSION}})
        .Set(1);
  }

  // A 404 on "/models" lands in route row 1, slot 304. After the first request of its kind,
  // counting costs one atomic load and one increment.
  void count_request(std::string_view path, int status) {
    const std::size_t route = route_row(path);
    // A status outside 100..599, such as 0 or 600, is counted as 500; without this the index below
    // would leave the array.
    if (status < LOWEST_STATUS || status >= LOWEST_STATUS + STATUS_ROWS) status = 500;
    auto& slot = _request_rows[route][static_cast<std::size_t>(status - LOWEST_STATUS)];
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished row. Two threads may both find null and call Add, but they get the same
    // row, so neither increment is lost.
    Counter* row = slot.load(std::memory_order_acquire);
    if (row == nullptr) {
      // The first of its kind: the family's lock, once (Add returns the same row every time).
      row = &_requests.Add({{"route", ROUTE_LABELS[route]}, {"status", std::to_string(status)}});
      slot.store(row, std::memory_order_release);
    }
    row->Increment();
  }

  // The cause is used only for an error, which therefore counts twice: once under its outcome and
  // once under its cause.
  void count_outcome(StreamOutcome outcome, std::string_view cause) {
    _outcome_rows[static_cast<std::size_t>(outcome)]->Increment();
    // Errors are the rare end: their row is looked up under the family's lock.
    if (outcome == StreamOutcome::error)
      _stream_errors.Add({{"cause", cause_label(cause)}}).Increment();
  }

  void first_delta(double seconds) { _first_delta.Observe(seconds); }
  void exchange(UpstreamCall call, double seconds) {
    _exchange_rows[static_cast<std::size_t>(call)]->Observe(seconds);
  }
  void retry(UpstreamCall call) { _retry_rows[static_cast<std::size_t>(call)]->Increment(); }
  // An opening raises both the gauge of open connections and the running total; a close lowers
  // only the gauge. Each opening needs exactly one matching close, or the gauge drifts for the
  // rest of the process's life.
  void connection(UpstreamTransport transport, bool opened) {
    const auto i = static_cast<std::size_t>(transport);
    if (opened) {
      _connection_rows[i]->Increment();
      _opened_rows[i]->Increment();
    } else {
      _connection_rows[i]->Decrement();
    }
  }
  void refusal(RateLimit limit) { _refusal_rows[static_cast<std::size_t>(limit)]->Increment(); }
  // The row is created by the first call rather than in the constructor, so a process that never
  // reports on Redis exports no value, instead of a 0 that would read as an outage. Racing first
  // calls are harmless for the same reason as in count_request.
  void redis_up(bool up) {
    Gauge* row = _redis_row.load(std::memory_order_acquire);
    if (row == nullptr) {
      row = &_redis.Add({});
      _redis_row.store(row, std::memory_order_release);
    }
    row->Set(up ? 1 : 0);
  }

  std::string text(const ScrapeState& state) {
    // These two gauges have no hooks of their own; they hold whatever the latest scrape passed in,
    // so they must be set before Collect().
    _open_streams.Set(state.open_streams);
    _draining.Set(state.draining ? 1 : 0);
    auto families = _registry.Collect();
    // The process figures go into the collected copy, not the registry, so they are read anew at
    // each scrape and never kept between scrapes.
    add_process_families(families);
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
  }

 private:
  // Appends a family with one unlabelled sample. Any type other than Counter is written to the
  // gauge field, so only Counter and Gauge fit here.
  static void add_family(std::vector<prometheus::MetricFamily>& families, const char* name,
                         const char* help, prometheus::MetricType type, double value) {
    prometheus::ClientMetric metric;
    if (type == prometheus::MetricType::Counter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    families.push_back(prometheus::MetricFamily{name, help, type, {metric}});
  }

  // The usual names of a process's figures, so common dashboards and alerts apply as they are.
  static void add_process_families(std::vector<prometheus::MetricFamily>& families) {
    // One reading serves all the figures below. A figure that is empty leaves its family out of
    // the scrape, because a 0 would look like a real measurement.
    const ProcessStats stats = read_process_stats();
    using prometheus::MetricType;
    add_family(families, "process_cpu_seconds_total", "User and system CPU time spent, seconds.",
               MetricType::Counter, stats.cpu_seconds);
    if (stats.resident_bytes) {
      add_family(families, "process_resident_memory_bytes", "Resident memory size, bytes.",
                 MetricType::Gauge, *stats.resident_bytes);
    }
    if (stats.virtual_bytes) {
      add_family(families, "process_virtual_memory_bytes", "Virtual memory size, bytes.",
                 MetricType::Gauge, *stats.virtual_bytes);
    }
    if (stats.open_fds) {
      add_family(families, "process_open_fds", "Open file descriptors.", MetricType::Gauge,
                 *stats.open_fds);
    }
    if (stats.max_fds) {
      add_family(families, "process_max_fds", "The most file descriptors the process may open.",
                 MetricType::Gauge, *stats.max_fds);
    }
    if (stats.start_time_seconds) {
      add_family(families, "process_start_time_seconds",
                 "Start time of the process since the Unix epoch, seconds.", MetricType::Gauge,
                 *stats.start_time_seconds);
    }
  }

  // Must stay the first member: members are initialized in declaration order, and the references
  // below are bound by registering with it.
  prometheus::Registry _registry;
  Family<Counter>& _requests;
  Family<Counter>& _streams;
  Family<Counter>& _stream_errors;
  Histogram& _first_delta;
  Family<Histogram>& _exchange;
  Family<Counter>& _retries;
  Family<Gauge>& _connections;
  Family<Counter>& _connections_opened;
  Family<Counter>& _refusals;
  Family<Gauge>& _redis;
  Gauge& _open_streams;
  Gauge& _draining;
  // Holds 6 routes by 500 statuses, 3000 pointers, all null until a request of that kind is
  // counted. The fixed size is what bounds the number of request rows.
  std::array<std::array<std::atomic<Counter*>, STATUS_ROWS>, ROUTE_LABELS.size()> _request_rows{};
  // This and the arrays below are filled in the constructor and not changed afterwards, so they
  // are read without atomics or a lock.
  std::array<Counter*, 4> _outcome_rows{};
  std::array<Histogram*, 2> _exchange_rows{};
  std::array<Counter*, 2> _retry_rows{};
  std::array<Gauge*, 2> _connection_rows{};
  std::array<Counter*, 2> _opened_rows{};
  std::array<Counter*, 2> _refusal_rows{};
  // Null until the first redis_up() call.
  std::atomic<Gauge*> _redis_row{nullptr};
};

// The language runs this initializer once even when several threads arrive together, so hooks need
// no start-up call or order.
Metrics& metrics() {
  // Never destroyed: hooks may run on threads that outlive static destruction at exit.
  static Metrics* const instance = new Metrics();
  return *instance;
}

}  // namespace

void count_http_request(std::string_view path, int status) {
  metrics().count_request(path, status);
}
// The cause may be any text: it is folded to a short letters-only label before it reaches the
// registry.
void count_stream_outcome(StreamOutcome outcome, std::string_view cause) {
  metrics().count_outcome(outcome, cause);
}
void observe_first_delta_seconds(double seconds) {
  metrics().first_delta(seconds);
}
void observe_upstream_exchange_seconds(UpstreamCall call, double seconds) {
  metrics().exchange(call, seconds);
}
void count_upstream_retry(UpstreamCall call) {
  metrics().retry(call);
}
// Must be paired with upstream_connection_closed() for the same transport, or the gauge of open
// connections is wrong.
void upstream_connection_opened(UpstreamTransport transport) {
  metrics().connection(transport, true);
}
void upstream_connection_closed(UpstreamTransport transport) {
  metrics().connection(transport, false);
}
void count_rate_limit_refusal(RateLimit limit) {
  metrics().refusal(limit);
}
void set_redis_up(bool up) {
  metrics().redis_up(up);
}
// Works even before any hook has run: the call builds the registry itself, and the rows made in
// the constructor then show as zero.
std::string metrics_text(const ScrapeState& state) {
  return metrics().text(state);
}

}  // namespace pellora::backend
