#pragma once
// The process-wide logger "pellora-backend": INFO and above, one line per record on standard
// error: "2026-12-20 22:04:20,123 INFO message". A record's failure description follows on
// further lines. Thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace pellora::backend {

inline constexpr const char* LOGGER_NAME = "pellora-backend";

enum class LogLevel { Info, Warning, Error };

void setup_logging();  // idempotent
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message, std::string_view failure = {});
void log_record(LogLevel level, std::string_view message, std::string_view failure = {});

// The text of one record as written (without the final line feed).
std::string format_log_record(LogLevel level, std::string_view message, std::string_view failure);

// While alive, records go to this capture instead of standard error (innermost capture wins).
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Every record captured so far, each as written (lines joined by "\n").
  std::vector<std::string> records() const;
  std::string text() const;  // all records, each followed by "\n"

 private:
  std::vector<std::string>* lines_;
};

}  // namespace pellora::backend
