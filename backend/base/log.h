#pragma once
// The process-wide logger "pellora-backend": INFO and above, one line per record on standard
// error: "2026-12-20 22:04:20,123 INFO message". A record's failure description follows on
// further lines. A record written for a request ends with " request_id=<id>". With the JSON
// format each record is one JSON object on one line instead. Registered secrets never appear.
// Thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::backend {

inline constexpr const char* LOGGER_NAME = "pellora-backend";

enum class LogLevel { Info, Warning, Error };

// "text" (the default) or "json": one object per line with "time", "level", "logger",
// "message", "request_id", "route", "status", "duration_ms" and "caller" (null when not known),
// and "failure" when the record carries one.
enum class LogFormat { Text, Json };
inline constexpr const char* LOG_FORMAT_VARIABLE = "PELLORA_LOG_FORMAT";

// The format a value of PELLORA_LOG_FORMAT names (unset or empty: text); throws SettingsError
// for any other value.
LogFormat parse_log_format(const std::optional<std::string>& value);

void setup_logging();  // idempotent
void set_log_format(LogFormat format);
// Replaced by "[redacted]" wherever it would appear in a record (the API key, the token). Texts
// shorter than 4 characters are not registered.
void add_log_secret(std::string secret);

// What a record written for one request says about it.
struct LogContext {
  std::string request_id;
  std::string route;   // the request's path
  std::string caller;  // who sent it, as the rate limit counts it
  std::optional<int> status{};
  std::optional<double> duration_ms{};
};

// While alive, records written on this thread carry `context` (innermost scope wins).
class ScopedLogContext {
 public:
  explicit ScopedLogContext(LogContext context);
  ~ScopedLogContext();
  ScopedLogContext(const ScopedLogContext&) = delete;
  ScopedLogContext& operator=(const ScopedLogContext&) = delete;

 private:
  LogContext _context;
  const LogContext* _outer;
};
// The context of this thread's innermost scope, or null.
const LogContext* current_log_context();

void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message, std::string_view failure = {});
void log_record(LogLevel level, std::string_view message, std::string_view failure = {});

// The text of one record as written in the current format and context (without the final line
// feed).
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
