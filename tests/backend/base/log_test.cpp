#include "backend/base/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace pellora::backend {
namespace {

// "YYYY-MM-DD HH:MM:SS,mmm " at the start of a record.
bool has_timestamp(const std::string& r) {
  const std::string shape = "dddd-dd-dd dd:dd:dd,ddd ";
  if (r.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = r[i] >= '0' && r[i] <= '9';
    if (shape[i] == 'd' ? !digit : r[i] != shape[i]) return false;
  }
  return true;
}

TEST(Log, LineFormat) {
  struct Case {
    LogLevel level;
    const char* name;
  } cases[] = {
      {LogLevel::Info, "INFO"}, {LogLevel::Warning, "WARNING"}, {LogLevel::Error, "ERROR"}};
  for (const auto& c : cases) {
    const std::string r = format_log_record(c.level, "hello world", {});
    EXPECT_TRUE(has_timestamp(r)) << r;
    EXPECT_NE(r.find(std::string(" ") + c.name + " hello world"), std::string::npos) << r;
  }
}

TEST(Log, FailureFollowsOnFurtherLines) {
  const std::string r =
      format_log_record(LogLevel::Error, "Chat stream failed", "RuntimeError: boom\n  at x\n");
  const auto first_break = r.find('\n');
  ASSERT_NE(first_break, std::string::npos);
  EXPECT_TRUE(r.substr(0, first_break).ends_with(" ERROR Chat stream failed"));
  EXPECT_EQ(r.substr(first_break + 1), "RuntimeError: boom\n  at x");
}

TEST(Log, CaptureTakesRecordsFromAllThreads) {
  setup_logging();
  ScopedLogCapture capture;
  log_info("one");
  std::thread([] { log_warning("two"); }).join();
  log_error("three", "why");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].ends_with(" INFO one"));
  EXPECT_TRUE(records[1].ends_with(" WARNING two"));
  EXPECT_TRUE(records[2].ends_with(" ERROR three\nwhy"));
  {
    ScopedLogCapture inner;
    log_info("inner only");
    EXPECT_EQ(inner.records().size(), 1u);
  }
  EXPECT_EQ(capture.records().size(), 3u);
}

TEST(Log, WritesToStandardError) {
  ::testing::internal::CaptureStderr();
  log_info("to stderr");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.ends_with(" INFO to stderr\n")) << out;
}

}  // namespace
}  // namespace pellora::backend
