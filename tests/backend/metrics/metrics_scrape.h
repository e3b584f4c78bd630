#pragma once
// Reading GET /metrics back in tests: one scrape as a map from each series (name and labels, as
// written) to its value.
#include <httplib.h>

#include <map>
#include <sstream>
#include <string>

namespace pellora::backend::metrics_testing {

using Series = std::map<std::string, double>;

inline Series parse_series(const std::string& text) {
  Series out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// The text of GET /metrics from 127.0.0.1:`port`; empty when it did not answer 200.
inline std::string scrape_text(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(10));
  auto r = cli.Get("/metrics");
  return r && r->status == 200 ? r->body : std::string();
}

inline Series scrape(int port) {
  return parse_series(scrape_text(port));
}

inline double value_of(const Series& s, const std::string& series) {
  const auto it = s.find(series);
  return it == s.end() ? 0.0 : it->second;
}

}  // namespace pellora::backend::metrics_testing
