/*
 * Builds log records and sends each one to the innermost active capture or, with no capture
 * active, to standard error. A record is formatted first, from the level, the message, an optional
 * failure text and the calling thread's context, and secrets are masked during that step; only
 * then is the output lock taken. The format, captures and secrets live in one process-wide state,
 * while the context is a per-thread pointer into the innermost scope object. A secret is masked
 * only in records made after it was registered, so registration has to come before the first
 * record that could hold it.
 */
#include "backend/base/log.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "backend/base/json_text.h"
#include "backend/base/settings_error.h"
#include "backend/base/text.h"

namespace pellora::backend {
namespace {

constexpr const char* REDACTED = "[redacted]";
constexpr std::size_t MIN_SECRET_CHARS = 4;

// `lock` guards the captures, the vectors they point to and the write to standard error;
// `secrets_lock` guards only the secrets. No code here holds both at once, so the two have no
// locking order to keep.
struct LogState {
  std::mutex lock;
  std::vector<std::vector<std::string>*> captures;  // innermost last
  std::atomic<LogFormat> format{LogFormat::Text};
  // Written at start-up and read by every record: under its own lock, as records are made
  // outside `lock`.
  std::mutex secrets_lock;
  std::vector<std::string> secrets;
};

// Points into a living ScopedLogContext and owns nothing; null outside any scope.
thread_local const LogContext* tls_context = nullptr;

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
  // strftime has no field for fractions, so the milliseconds are appended where its text ended:
  // 5123 ms since the epoch leaves 123, and a remainder of 7 prints as ",007".
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(millis));
  return buf;
}

// ISO 8601 in UTC with milliseconds, for the JSON format: "2026-12-20T22:04:20.123Z".
std::string utc_timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(millis));
  return buf;
}

std::string redacted(std::string_view text) {
  std::string out(text);
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.secrets_lock);
  for (const auto& secret : s.secrets) {
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), REDACTED);
      // Resumes after the marker just inserted. Otherwise a secret that is itself part of the
      // marker's text would be found again inside it and the loop would never end.
      at += std::char_traits<char>::length(REDACTED);
    }
  }
  return out;
}

std::string text_record(LogLevel level, std::string_view message, std::string_view failure,
                        const LogContext* context) {
  std::string line = timestamp_now();
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += message;
  // Comes before the failure text, so the id stays on the record's first line.
  if (context && !context->request_id.empty()) line += " request_id=" + context->request_id;
  if (!failure.empty()) {
    line += '\n';
    line += failure;
    while (!line.empty() && line.back() == '\n') line.pop_back();
  }
  // Masking the finished line covers the request id and the failure text as well as the message.
  return redacted(line);
}

// One member `"name": value` of a record, after the first.
void append_text_member(std::string& out, const char* name, const std::string& text) {
  out += ", \"";
  out += name;
  out += "\": ";
  // Empty stands for "not known" and becomes null, not "".
  if (text.empty()) {
    out += "null";
  } else {
    append_json_string(out, redacted(text));
  }
}

// Written straight rather than through a JSON value: one of these goes with every request.
std::string json_record(LogLevel level, std::string_view message, std::string_view failure,
                        const LogContext* context) {
  // An lvalue of the same type as the context's fields, so the conditionals below yield a
  // reference and copy no string.
  static const std::string none;
  std::string out;
  out.reserve(256 + message.size() + failure.size());
  out += "{\"time\": \"";
  out += utc_timestamp_now();
  out += "\", \"level\": \"";
  out += level_name(level);
  out += "\", \"logger\": \"";
  out += LOGGER_NAME;
  out += "\", \"message\": ";
  // Masked before escaping: a secret such as ab"cd would be written as ab\"cd and no longer match
  // its registered form.
  append_json_string(out, redacted(message));
  append_text_member(out, "request_id", context ? context->request_id : none);
  append_text_member(out, "route", context ? context->route : none);
  out += ", \"status\": ";
  out += context && context->status ? std::to_string(*context->status) : "null";
  out += ", \"duration_ms\": ";
  // JSON can't express infinity or NaN, so those become null like an absent duration. Otherwise
  // 12.3456 is written as 12.346.
  if (context && context->duration_ms && std::isfinite(*context->duration_ms)) {
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", *context->duration_ms);
    out += number;
  } else {
    out += "null";
  }
  append_text_member(out, "caller", context ? context->caller : none);
  // Only trailing line feeds are dropped; inner ones are escaped within the JSON string, which
  // keeps the record on one line.
  if (!failure.empty()) {
    std::string_view text = failure;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    out += ", \"failure\": ";
    append_json_string(out, redacted(text));
  }
  out += '}';
  return out;
}

}  // namespace

LogFormat parse_log_format(const std::optional<std::string>& value) {
  const std::string text = value ? trim_unicode(*value) : std::string();
  if (text.empty() || text == "text") return LogFormat::Text;
  if (text == "json") return LogFormat::Json;
  // Dereferencing `value` is valid here, because an unset value gave empty text and returned
  // above. The match is exact after trimming, so "JSON" ends here too.
  throw SettingsError(std::string(LOG_FORMAT_VARIABLE) + " must be 'text' or 'json', got '" +
                      sanitize_utf8(*value) + "'");
}

void set_log_format(LogFormat format) {
  state().format.store(format);
}

void add_log_secret(std::string secret) {
  // The minimum also keeps out the empty string, which `redacted` would find at every position,
  // growing the text without end.
  if (secret.size() < MIN_SECRET_CHARS) return;
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.secrets_lock);
  s.secrets.push_back(std::move(secret));
}

// The pointer refers to this object's own member, so the object must stay where it is; `_outer`
// keeps the enclosing scope for the destructor to restore.
ScopedLogContext::ScopedLogContext(LogContext context)
    : _context(std::move(context)), _outer(tls_context) {
  tls_context = &_context;
}

// Restoring the saved pointer is right only if scopes end in reverse order on the thread that
// opened them, as local variables do.
ScopedLogContext::~ScopedLogContext() {
  tls_context = _outer;
}

const LogContext* current_log_context() {
  return tls_context;
}

void setup_logging() {
  // Standard error is unbuffered already; touching the state here creates it before any thread
  // can race on its first use.
  (void)state();
}

std::string format_log_record(LogLevel level, std::string_view message, std::string_view failure) {
  if (state().format.load() == LogFormat::Json) {
    return json_record(level, message, failure, tls_context);
  }
  return text_record(level, message, failure, tls_context);
}

void log_record(LogLevel level, std::string_view message, std::string_view failure) {
  // Formatted before taking the lock, so building and masking the text doesn't hold up other
  // threads' output.
  std::string record = format_log_record(level, message, failure);
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.captures.empty()) {
    s.captures.back()->push_back(std::move(record));
    return;
  }
  // Added before the write so that record and line feed go out in one call under the lock, and
  // records of different threads don't mix.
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

// Unlike a log context, a capture is process-wide: while it is innermost it receives the records
// of every thread.
ScopedLogCapture::ScopedLogCapture() : lines_(new std::vector<std::string>()) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.captures.push_back(lines_);
}

ScopedLogCapture::~ScopedLogCapture() {
  LogState& s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Removed by pointer rather than popped, so captures may end in any order. Once it is out of
    // the list under the lock, no thread in `log_record` can still be using the vector, and it can
    // be deleted.
    std::erase(s.captures, lines_);
  }
  delete lines_;
}

std::vector<std::string> ScopedLogCapture::records() const {
  // Copies under the lock, so the caller can walk the result while other threads go on logging.
  std::lock_guard<std::mutex> guard(state().lock);
  return *lines_;
}

std::string ScopedLogCapture::text() const {
  std::string out;
  for (const auto& r : records()) out += r + "\n";
  return out;
}

}  // namespace pellora::backend
