/*
 * Writes a scrape configuration, runs the installed prometheus program on it and turns answers of
 * its query API into C++ values. The constructor picks a port, starts the child and polls the
 * readiness page, trying again on another port up to five times. After that query() sends one HTTP
 * request per call to the same port and keeps nothing between calls. Expressions pass through
 * url_encoded() first, since PromQL is full of characters that a URL cannot carry as they are.
 */
#include "tests/support/prometheus_process.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "tests/support/loopback_http.h"
#include "tests/support/ports.h"
#include "tests/support/wait_until.h"

namespace pellora::test_support {
namespace {

using namespace std::chrono_literals;

// Percent-encodes every byte outside the unreserved set: "{" is 0x7B, so it becomes "%7B".
std::string url_encoded(const std::string& text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127; a negative value would
  // index outside digits.
  for (const unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

bool PrometheusProcess::available() {
  return !find_program("prometheus").empty();
}

PrometheusProcess::PrometheusProcess(std::filesystem::path folder, const std::string& job,
                                     const std::vector<std::string>& targets) {
  std::ostringstream cfg;
  cfg << "global:\n"
         "  scrape_interval: 250ms\n"
         "  scrape_timeout: 200ms\n"
         "scrape_configs:\n"
         "  - job_name: "
      << job
      << "\n"
         "    metrics_path: /metrics\n"
         "    static_configs:\n"
         "      - targets: [";
  for (std::size_t i = 0; i < targets.size(); ++i)
    cfg << (i ? ", " : "") << "'" << targets[i] << "'";
  cfg << "]\n";
  const auto cfg_path = folder / "prometheus.yml";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child reads it.
  std::ofstream(cfg_path) << cfg.str();
  // A port that was free may be taken before Prometheus binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    _port = free_port();
    _process = std::make_unique<ChildProcess>(
        std::vector<std::string>{find_program("prometheus"), "--config.file=" + cfg_path.string(),
                                 "--storage.tsdb.path=" + (folder / "prometheus-data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(_port),
                                 "--log.level=warn"},
        std::map<std::string, std::optional<std::string>>{},
        folder / ("prometheus-" + std::to_string(attempt) + ".log"));
    const auto ready = [&] {
      return http_exchange("127.0.0.1", _port, "GET", "/-/ready", {}, {}, 2s).status == 200;
    };
    // The wait also ends when the child exits, so a port clash does not cost the full 30 seconds.
    // ready() is asked again to tell the two outcomes apart.
    if (wait_until([&] { return ready() || !_process->running(); }, 30s) && ready()) return;
    _process.reset();
  }
  throw std::runtime_error("prometheus did not start");
}

std::optional<std::vector<PrometheusProcess::Sample>> PrometheusProcess::query(
    const std::string& promql) const {
  const HttpReply reply = http_exchange("127.0.0.1", _port, "GET",
                                        "/api/v1/query?query=" + url_encoded(promql), {}, {}, 5s);
  if (reply.status != 200) return std::nullopt;
  // With exceptions turned off, bad JSON gives a discarded value, which is_object() then rejects.
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object() || body.value("status", "") != "success") return std::nullopt;
  const auto& data = body["data"];
  if (data.value("resultType", "") != "vector") return std::nullopt;
  std::vector<Sample> out;
  for (const auto& r : data["result"]) {
    Sample s;
    // An aggregate such as sum(up) has no instance label, so the name stays empty.
    s.instance = r["metric"].value("instance", "");
    // A sample is a pair of timestamp and value, with the value sent as a string; index 1 is the
    // value.
    s.value = std::stod(r["value"][1].get<std::string>());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pellora::test_support
