// PELLORA_REDIS_URL and PELLORA_DRAIN_SECONDS as read at start-up.
#include "backend/base/redis_url.h"

#include <gtest/gtest.h>

#include "backend/base/settings.h"
#include "tests/backend/backend_test_env.h"

namespace pellora::backend {
namespace {

TEST(RedisUrl, ReadsItsParts) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    int database;
    const char* username;
    const char* password;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, 0, "", ""},
      {"  redis://cache.internal  ", "cache.internal", 6379, 0, "", ""},
      {"redis://cache/3", "cache", 6379, 3, "", ""},
      {"redis://:s3cret@10.0.0.5:6380/2", "10.0.0.5", 6380, 2, "", "s3cret"},
      {"redis://s3cret@10.0.0.5", "10.0.0.5", 6379, 0, "", "s3cret"},
      {"redis://pellora:p%40ss%3Aw@host:1/", "host", 1, 0, "pellora", "p@ss:w"},
      {"redis://[::1]:7000/1", "::1", 7000, 1, "", ""},
      {"redis://[::1]", "::1", 6379, 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto url = RedisUrl::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->database, c.database) << c.text;
    EXPECT_EQ(url->username, c.username) << c.text;
    EXPECT_EQ(url->password, c.password) << c.text;
    EXPECT_EQ(url->where().find("s3cret"), std::string::npos);
  }
  EXPECT_FALSE(RedisUrl::parse(""));
  EXPECT_FALSE(RedisUrl::parse("   "));
  EXPECT_EQ(RedisUrl::parse("redis://[::1]:7000/1")->where(), "[::1]:7000/1");
}

TEST(RedisUrl, UnreadableValueStopsStartWithoutShowingThePassword) {
  const char* bad[] = {
      "127.0.0.1:6379",        "rediss://host",           "redis://",       "redis://host:0",
      "redis://host:65536",    "redis://host:",           "redis://host/x", "redis://host/1/2",
      "redis://[::1",          "redis://ho st",           "http://host",    "redis://:hunter2@",
      "redis://:hunter2%zz@h", "redis://u:hunter2@h:port"};
  for (const char* text : bad) {
    try {
      RedisUrl::parse(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const SettingsError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("PELLORA_REDIS_URL"), std::string::npos) << what;
      EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
    }
  }
}

TEST(RedisUrl, SettingsReadTheNewVariables) {
  testing::ScopedEnv env;
  env.unset("PELLORA_REDIS_URL");
  env.unset("PELLORA_DRAIN_SECONDS");
  Settings s = Settings::from_environment();
  EXPECT_FALSE(s.redis_url);
  EXPECT_EQ(s.drain_seconds, 20);
  env.set("PELLORA_REDIS_URL", "redis://127.0.0.1:6390/4");
  env.set("PELLORA_DRAIN_SECONDS", " 3 ");
  s = Settings::from_environment();
  ASSERT_TRUE(s.redis_url);
  EXPECT_EQ(s.redis_url->port, 6390);
  EXPECT_EQ(s.drain_seconds, 3);
  env.set("PELLORA_DRAIN_SECONDS", "-5");
  EXPECT_EQ(Settings::from_environment().drain_seconds, 0);
  for (const char* unreadable : {"", "2.5", "soon"}) {
    env.set("PELLORA_DRAIN_SECONDS", unreadable);
    EXPECT_THROW(Settings::from_environment(), SettingsError) << unreadable;
  }
}

}  // namespace
}  // namespace pellora::backend
