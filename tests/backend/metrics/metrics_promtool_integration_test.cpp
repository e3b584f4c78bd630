// GET /metrics in the Prometheus text format as Prometheus's own checker reads it: after
// traffic of every kind, `promtool check metrics` finds nothing to fault, and each family has
// its type. Skipped when promtool is not installed (scripts/bootstrap installs "prometheus").
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/metrics/metrics.h"
#include "tests/backend/backend_test_env.h"
#include "tests/backend/chat_harness.h"
#include "tests/backend/metrics/metrics_scrape.h"
#include "tests/support/child_process.h"

namespace pellora::backend {
namespace {

using chat_testing::chat_body;
using chat_testing::ChatHarness;
using test_support::Reply;

struct Checked {
  int status = -1;
  std::string output;
};

// `promtool check metrics` reading `text` on its standard input.
Checked promtool_check(const std::string& promtool, const std::string& text) {
  testing::TempDir dir;
  const auto file = dir.write("scrape.txt", text);
  const std::string command = promtool + " check metrics < '" + file.string() + "' 2>&1";
  Checked out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.output.append(buffer, n);
  const int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class MetricsFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    promtool = test_support::find_program("promtool");
    if (promtool.empty())
      GTEST_SKIP() << "promtool is not installed (scripts/bootstrap installs it)";
  }
  std::string promtool;
};

TEST_F(MetricsFormat, TheCheckerFaultsWhatItShould) {
  // The check is not a formality: a counter without _total and a malformed line fail it.
  EXPECT_NE(
      promtool_check(promtool, "# HELP bad_count A count.\n# TYPE bad_count counter\nbad_count 1\n")
          .status,
      0);
  EXPECT_NE(promtool_check(promtool, "pellora_x{route=\"/a\" 1\n").status, 0);
}

TEST_F(MetricsFormat, AScrapeAfterTrafficPassesPromtoolWithEveryFamilyTyped) {
  ChatHarness h;
  ASSERT_TRUE(h.bound);
  h.fake.push(Reply::stream({.deltas = {"Hel", "lo"}}));
  EXPECT_EQ(h.post_stream(chat_body()).types().back(), "done");
  h.fake.push(Reply::error(400, "Bad request."));
  EXPECT_EQ(h.post_stream(chat_body()).types().back(), "error");
  EXPECT_EQ(h.client().Get("/nowhere")->status, 404);
  set_redis_up(true);

  auto answer = h.client().Get("/metrics");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), METRICS_CONTENT_TYPE);
  const Checked checked = promtool_check(promtool, answer->body);
  EXPECT_EQ(checked.status, 0) << checked.output << "\n" << answer->body;
  EXPECT_EQ(checked.output, "");

  const struct {
    const char* family;
    const char* type;
  } families[] = {
      {"pellora_http_requests_total", "counter"},
      {"pellora_chat_streams_total", "counter"},
      {"pellora_chat_stream_errors_total", "counter"},
      {"pellora_chat_first_delta_seconds", "histogram"},
      {"pellora_upstream_exchange_seconds", "histogram"},
      {"pellora_upstream_retries_total", "counter"},
      {"pellora_upstream_connections", "gauge"},
      {"pellora_upstream_connections_opened_total", "counter"},
      {"pellora_rate_limit_refusals_total", "counter"},
      {"pellora_redis_up", "gauge"},
      {"pellora_open_streams", "gauge"},
      {"pellora_draining", "gauge"},
      {"pellora_build_info", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  for (const auto& f : families) {
    EXPECT_NE(answer->body.find(std::string("# TYPE ") + f.family + " " + f.type + "\n"),
              std::string::npos)
        << f.family;
  }
  const auto series = metrics_testing::parse_series(answer->body);
  EXPECT_GT(metrics_testing::value_of(series, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(metrics_testing::value_of(series, "process_open_fds"), 3);
  EXPECT_GT(metrics_testing::value_of(series, "process_max_fds"),
            metrics_testing::value_of(series, "process_open_fds"));
  EXPECT_EQ(metrics_testing::value_of(series, "pellora_redis_up"), 1);
}

// The scrape configuration and the alerts of docs/deploying.md are what Prometheus accepts, and
// the alerts fire on the series they watch.
TEST_F(MetricsFormat, TheDocumentedScrapeConfigurationAndAlertsAreValid) {
  const std::string docs = std::string(PELLORA_SOURCE_DIR) + "/docs/prometheus/";
  for (const std::string& command : {promtool + " check config '" + docs + "prometheus.yml'",
                                     promtool + " check rules '" + docs + "pellora-alerts.yml'",
                                     // Each alert fires when it should, and not before.
                                     promtool + " test rules '" + PELLORA_SOURCE_DIR +
                                         "/tests/backend/metrics/pellora_alerts_test.yml'"}) {
    const int status = std::system((command + " > /dev/null 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  }
}

}  // namespace
}  // namespace pellora::backend
