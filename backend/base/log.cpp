#include "backend/base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace pellora::backend {
namespace {

struct LogState {
  std::mutex lock;
  std::vector<std::vector<std::string>*> captures;  // innermost last
};

LogState& state() {
  static LogState s;
  return s;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(millis));
  return buf;
}

}  // namespace

void setup_logging() {
  // Standard error is unbuffered already; touching the state here creates it before any thread
  // can race on its first use.
  (void)state();
}

std::string format_log_record(LogLevel level, std::string_view message, std::string_view failure) {
  std::string line = timestamp_now();
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += message;
  if (!failure.empty()) {
    line += '\n';
    line += failure;
    while (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return line;
}

void log_record(LogLevel level, std::string_view message, std::string_view failure) {
  std::string record = format_log_record(level, message, failure);
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.captures.empty()) {
    s.captures.back()->push_back(std::move(record));
    return;
  }
  record += '\n';
  // Without a console standard error may be the null device or closed: a failed write is
  // not an error of ours.
  std::fwrite(record.data(), 1, record.size(), stderr);
  std::fflush(stderr);
}

void log_info(std::string_view message) {
  log_record(LogLevel::Info, message);
}
void log_warning(std::string_view message) {
  log_record(LogLevel::Warning, message);
}
void log_error(std::string_view message, std::string_view failure) {
  log_record(LogLevel::Error, message, failure);
}

ScopedLogCapture::ScopedLogCapture() : lines_(new std::vector<std::string>()) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.captures.push_back(lines_);
}

ScopedLogCapture::~ScopedLogCapture() {
  LogState& s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    std::erase(s.captures, lines_);
  }
  delete lines_;
}

std::vector<std::string> ScopedLogCapture::records() const {
  std::lock_guard<std::mutex> guard(state().lock);
  return *lines_;
}

std::string ScopedLogCapture::text() const {
  std::string out;
  for (const auto& r : records()) out += r + "\n";
  return out;
}

}  // namespace pellora::backend
