// The JSON log format read back as JSON, the request's context in both formats, and secrets
// kept out of every record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "backend/base/log.h"
#include "backend/base/settings_error.h"

namespace pellora::backend {
namespace {

using nlohmann::ordered_json;

// The format for one scope; text again afterwards.
struct FormatScope {
  explicit FormatScope(LogFormat format) { set_log_format(format); }
  ~FormatScope() { set_log_format(LogFormat::Text); }
};

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> KEYS = {"time",  "level",  "logger",      "message", "request_id",
                                       "route", "status", "duration_ms", "caller"};

// "2026-12-21T17:25:40.123Z"
bool is_utc_time(const std::string& t) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (shape[i] == 'd' ? !digit : t[i] != shape[i]) return false;
  }
  return true;
}

TEST(LogJson, OneObjectPerRecordWithEveryField) {
  FormatScope json(LogFormat::Json);
  LogContext context{"req-9", "/chat/stream", "203.0.113.5", 200, 12.5};
  struct Case {
    LogLevel level;
    const char* name;
    std::string message;
    std::string failure;
    const LogContext* context;
  } cases[] = {
      {LogLevel::Info, "INFO", "plain", "", nullptr},
      {LogLevel::Warning, "WARNING", "two\nlines \"quoted\" \x01 ünï", "", nullptr},
      {LogLevel::Error, "ERROR", "Chat stream failed", "RuntimeError: boom\n  at x\n", &context},
      {LogLevel::Info, "INFO", "bad utf-8 \xff\xfe", "", &context},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<ScopedLogContext> scope;
    if (c.context) scope.emplace(*c.context);
    const std::string record = format_log_record(c.level, c.message, c.failure);
    EXPECT_EQ(record.find('\n'), std::string::npos) << record;
    const ordered_json parsed = ordered_json::parse(record);
    std::vector<std::string> keys = KEYS;
    if (!c.failure.empty()) keys.push_back("failure");
    EXPECT_EQ(keys_of(parsed), keys);
    EXPECT_TRUE(is_utc_time(parsed["time"].get<std::string>())) << parsed["time"];
    EXPECT_EQ(parsed["level"], c.name);
    EXPECT_EQ(parsed["logger"], "pellora-backend");
    if (c.context) {
      EXPECT_EQ(parsed["request_id"], "req-9");
      EXPECT_EQ(parsed["route"], "/chat/stream");
      EXPECT_EQ(parsed["status"], 200);
      EXPECT_EQ(parsed["duration_ms"], 12.5);
      EXPECT_EQ(parsed["caller"], "203.0.113.5");
    } else {
      for (const char* key : {"request_id", "route", "status", "duration_ms", "caller"}) {
        EXPECT_TRUE(parsed[key].is_null()) << key;
      }
    }
    if (!c.failure.empty()) {
      EXPECT_EQ(parsed["failure"], "RuntimeError: boom\n  at x");
    }
  }
  {
    ScopedLogContext scope(context);
    EXPECT_EQ(ordered_json::parse(
                  format_log_record(LogLevel::Warning, "two\nlines \"quoted\"", {}))["message"],
              "two\nlines \"quoted\"");
  }
}

TEST(LogJson, TextFormatNamesTheRequestOnlyInsideOne) {
  FormatScope text(LogFormat::Text);
  EXPECT_TRUE(format_log_record(LogLevel::Info, "outside", {}).ends_with(" INFO outside"));
  {
    ScopedLogContext outer(LogContext{"outer-1", "/health", "127.0.0.1"});
    EXPECT_TRUE(
        format_log_record(LogLevel::Info, "one", {}).ends_with(" INFO one request_id=outer-1"));
    {
      ScopedLogContext inner(LogContext{"inner-2", "/clarify", "127.0.0.1"});
      const std::string r = format_log_record(LogLevel::Error, "two", "why\n");
      EXPECT_TRUE(r.ends_with(" ERROR two request_id=inner-2\nwhy")) << r;
      EXPECT_EQ(current_log_context()->request_id, "inner-2");
    }
    EXPECT_EQ(current_log_context()->request_id, "outer-1");
    // Another thread has a context of its own.
    std::string elsewhere;
    std::thread([&] { elsewhere = format_log_record(LogLevel::Info, "other", {}); }).join();
    EXPECT_TRUE(elsewhere.ends_with(" INFO other")) << elsewhere;
  }
  EXPECT_EQ(current_log_context(), nullptr);
}

TEST(LogJson, SecretsNeverAppear) {
  const std::string key = "sk-log-test-5f1e0a9c77";
  const std::string token = "team-token-c0ffee";
  add_log_secret(key);
  add_log_secret(token);
  add_log_secret("abc");  // too short to be told apart from ordinary words
  for (const LogFormat format : {LogFormat::Text, LogFormat::Json}) {
    FormatScope scope(format);
    ScopedLogContext context(LogContext{token, "/" + key, token});
    const std::string r = format_log_record(
        LogLevel::Error, "key " + key + " and token " + token + " abc", "Bearer " + key + key);
    SCOPED_TRACE(r);
    EXPECT_EQ(r.find(key), std::string::npos);
    EXPECT_EQ(r.find(token), std::string::npos);
    EXPECT_EQ(r.find("sk-log"), std::string::npos);
    EXPECT_NE(r.find("key [redacted] and token [redacted] abc"), std::string::npos);
    if (format == LogFormat::Json) {
      const ordered_json parsed = ordered_json::parse(r);
      EXPECT_EQ(parsed["request_id"], "[redacted]");
      EXPECT_EQ(parsed["route"], "/[redacted]");
      EXPECT_EQ(parsed["failure"], "Bearer [redacted][redacted]");
    }
  }
}

TEST(LogJson, FormatSetting) {
  struct Case {
    std::optional<std::string> value;
    std::optional<LogFormat> format;  // nothing: refused
  } cases[] = {
      {std::nullopt, LogFormat::Text}, {"", LogFormat::Text},       {"text", LogFormat::Text},
      {"json", LogFormat::Json},       {" json ", LogFormat::Json}, {"JSON", std::nullopt},
      {"logfmt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.format) {
      EXPECT_EQ(parse_log_format(c.value), *c.format);
    } else {
      try {
        parse_log_format(c.value);
        ADD_FAILURE() << "accepted";
      } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "PELLORA_LOG_FORMAT must be 'text' or 'json', got '" + *c.value + "'");
      }
    }
  }
}

}  // namespace
}  // namespace pellora::backend
