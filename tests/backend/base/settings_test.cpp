#include "backend/base/settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/base/env_file.h"
#include "tests/backend/backend_test_env.h"

namespace pellora::backend {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

const char* const ALL_VARIABLES[] = {"OPENAI_API_KEY",
                                     "OPENAI_MODEL",
                                     "PELLORA_BACKEND_TOKEN",
                                     "PELLORA_MIN_QUESTIONS",
                                     "PELLORA_MAX_QUESTIONS",
                                     "PELLORA_RATE_LIMIT_PER_MINUTE",
                                     "PELLORA_MAX_ATTACHMENT_MB",
                                     "PELLORA_MAX_TOTAL_ATTACHMENT_MB",
                                     "PELLORA_CREDITS_PER_USD",
                                     "PELLORA_COST_MARKUP",
                                     "OPENAI_BASE_URL",
                                     "PELLORA_UPSTREAM_CA_FILE",
                                     "PELLORA_HEADER_TIMEOUT_SECONDS",
                                     "PELLORA_BODY_MIN_BYTES_PER_SECOND",
                                     "PELLORA_KEEPALIVE_TIMEOUT_SECONDS",
                                     "PELLORA_MAX_CONNECTIONS",
                                     "PELLORA_TOKEN_FAILURES_PER_MINUTE",
                                     "PELLORA_ENV_FILE"};

// Every test starts from an environment without any of our variables.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : ALL_VARIABLES) env.unset(name);
  }
  ScopedEnv env;
};

TEST_F(SettingsTest, DefaultsWhenNothingIsSet) {
  const Settings s = Settings::from_environment();
  EXPECT_EQ(s.openai_api_key, "");
  EXPECT_EQ(s.default_model, "gpt-5.4-mini");
  EXPECT_EQ(s.backend_token, "");
  EXPECT_EQ(s.min_ai_questions, 5);
  EXPECT_EQ(s.max_ai_questions, 10);
  EXPECT_EQ(s.max_requests_per_minute, 60);
  EXPECT_EQ(s.max_attachment_bytes, 15728640);
  EXPECT_EQ(s.max_total_attachment_bytes, 26214400);
  EXPECT_DOUBLE_EQ(s.credits_per_usd, 1000.0);
  EXPECT_DOUBLE_EQ(s.cost_markup, 2.5);
  EXPECT_EQ(s.openai_base_url, "https://api.openai.com/v1");
  EXPECT_EQ(s.header_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s.body_min_bytes_per_second, 1024);
  EXPECT_EQ(s.keepalive_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.max_connections, 0);
  EXPECT_EQ(s.max_token_failures_per_minute, 30);
  // A default-constructed Settings holds the same defaults.
  const Settings d;
  EXPECT_EQ(d.default_model, s.default_model);
  EXPECT_EQ(d.max_total_attachment_bytes, s.max_total_attachment_bytes);
}

TEST_F(SettingsTest, ReadingRulesAndClamps) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::function<void(const Settings&)> check;
    const char* what;
  } cases[] = {
      {{{"OPENAI_API_KEY", "  sk-test \n"}},
       [](const Settings& s) { EXPECT_EQ(s.openai_api_key, "sk-test"); },
       "key trimmed"},
      {{{"OPENAI_MODEL", "   "}},
       [](const Settings& s) { EXPECT_EQ(s.default_model, "gpt-5.4-mini"); },
       "blank model"},
      {{{"OPENAI_MODEL", ""}},
       [](const Settings& s) { EXPECT_EQ(s.default_model, "gpt-5.4-mini"); },
       "empty model"},
      {{{"OPENAI_MODEL", " gpt-9 "}},
       [](const Settings& s) { EXPECT_EQ(s.default_model, "gpt-9"); },
       "model outside catalog"},
      {{{"PELLORA_BACKEND_TOKEN", " secret "}},
       [](const Settings& s) { EXPECT_EQ(s.backend_token, "secret"); },
       "token trimmed"},
      {{{"PELLORA_HEADER_TIMEOUT_SECONDS", "0"}, {"PELLORA_KEEPALIVE_TIMEOUT_SECONDS", " 30 "}},
       [](const Settings& s) {
         EXPECT_EQ(s.header_timeout, std::chrono::seconds(1));
         EXPECT_EQ(s.keepalive_timeout, std::chrono::seconds(30));
       },
       "time-outs in whole seconds, at least one"},
      {{{"PELLORA_BODY_MIN_BYTES_PER_SECOND", "-5"},
        {"PELLORA_MAX_CONNECTIONS", "-1"},
        {"PELLORA_TOKEN_FAILURES_PER_MINUTE", "0"}},
       [](const Settings& s) {
         EXPECT_EQ(s.body_min_bytes_per_second, 1);
         EXPECT_EQ(s.max_connections, 0);
         EXPECT_EQ(s.max_token_failures_per_minute, 1);
       },
       "connection and attempt limits clamped"},
      {{{"PELLORA_MIN_QUESTIONS", "0"}},
       [](const Settings& s) { EXPECT_EQ(s.min_ai_questions, 1); },
       "min raised to 1"},
      {{{"PELLORA_MIN_QUESTIONS", "12"}},
       [](const Settings& s) {
         EXPECT_EQ(s.min_ai_questions, 12);
         EXPECT_EQ(s.max_ai_questions, 12);
       },
       "max follows min"},
      {{{"PELLORA_MIN_QUESTIONS", "3"}, {"PELLORA_MAX_QUESTIONS", "2"}},
       [](const Settings& s) { EXPECT_EQ(s.max_ai_questions, 3); },
       "max raised to min"},
      {{{"PELLORA_MAX_QUESTIONS", " +7 "}},
       [](const Settings& s) { EXPECT_EQ(s.max_ai_questions, 7); },
       "sign and blanks"},
      {{{"PELLORA_RATE_LIMIT_PER_MINUTE", "-5"}},
       [](const Settings& s) { EXPECT_EQ(s.max_requests_per_minute, 1); },
       "rate raised to 1"},
      {{{"PELLORA_MAX_ATTACHMENT_MB", "0"}},
       [](const Settings& s) { EXPECT_EQ(s.max_attachment_bytes, 1048576); },
       "mb zero"},
      {{{"PELLORA_MAX_ATTACHMENT_MB", "-3"}},
       [](const Settings& s) { EXPECT_EQ(s.max_attachment_bytes, 1048576); },
       "mb negative"},
      {{{"PELLORA_MAX_ATTACHMENT_MB", "20"}, {"PELLORA_MAX_TOTAL_ATTACHMENT_MB", "2"}},
       [](const Settings& s) {
         EXPECT_EQ(s.max_attachment_bytes, 20 * 1048576LL);
         EXPECT_EQ(s.max_total_attachment_bytes, 2 * 1048576LL);
       },
       "limits independent"},
      {{{"PELLORA_MAX_ATTACHMENT_MB", "99999999999999999999999"}},
       [](const Settings& s) { EXPECT_EQ(s.max_attachment_bytes, INT64_MAX); },
       "huge saturates"},
      {{{"PELLORA_CREDITS_PER_USD", " 1e3 "}, {"PELLORA_COST_MARKUP", "-.5"}},
       [](const Settings& s) {
         EXPECT_DOUBLE_EQ(s.credits_per_usd, 1000.0);
         EXPECT_DOUBLE_EQ(s.cost_markup, -0.5);
       },
       "reals unbounded"},
      {{{"PELLORA_COST_MARKUP", "3."}},
       [](const Settings& s) { EXPECT_DOUBLE_EQ(s.cost_markup, 3.0); },
       "trailing point"},
      {{{"OPENAI_BASE_URL", "http://127.0.0.1:9/v1//"}},
       [](const Settings& s) { EXPECT_EQ(s.openai_base_url, "http://127.0.0.1:9/v1"); },
       "base url slashes"},
  };
  for (const auto& c : cases) {
    ScopedEnv local;
    for (const auto& [k, v] : c.vars) local.set(k, v);
    SCOPED_TRACE(c.what);
    c.check(Settings::from_environment());
  }
}

TEST_F(SettingsTest, UnreadableNumbersStopStartUpShowingTheValue) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"PELLORA_RATE_LIMIT_PER_MINUTE", ""},
      {"PELLORA_RATE_LIMIT_PER_MINUTE", "sixty"},
      {"PELLORA_RATE_LIMIT_PER_MINUTE", "60.0"},
      {"PELLORA_MIN_QUESTIONS", "5x"},
      {"PELLORA_MAX_QUESTIONS", "1e2"},
      {"PELLORA_MAX_ATTACHMENT_MB", "  "},
      {"PELLORA_MAX_TOTAL_ATTACHMENT_MB", "--1"},
      {"PELLORA_CREDITS_PER_USD", ""},
      {"PELLORA_CREDITS_PER_USD", "inf"},
      {"PELLORA_COST_MARKUP", "2,5"},
      {"PELLORA_COST_MARKUP", "1e"},
      {"PELLORA_COST_MARKUP", "."},
  };
  for (const auto& c : cases) {
    ScopedEnv local;
    local.set(c.name, c.value);
    try {
      (void)Settings::from_environment();
      ADD_FAILURE() << c.name << "='" << c.value << "' was accepted";
    } catch (const SettingsError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.name), std::string::npos) << what;
      EXPECT_NE(what.find(std::string("'") + c.value + "'"), std::string::npos) << what;
    }
  }
}

TEST_F(SettingsTest, AnUpstreamCaFileMustBeReadable) {
  EXPECT_EQ(Settings::from_environment().upstream_ca_file, "");
  TempDir dir;
  const auto file = dir.write("gateway-ca.pem", "-----BEGIN CERTIFICATE-----\n");
  env.set("PELLORA_UPSTREAM_CA_FILE", " " + file.string() + " ");
  EXPECT_EQ(Settings::from_environment().upstream_ca_file, file.string());

  // A path that cannot be read stops the start, naming it, rather than failing every AI
  // request later with a vague TLS error.
  const std::string missing = (dir.path() / "missing.pem").string();
  env.set("PELLORA_UPSTREAM_CA_FILE", missing);
  try {
    (void)Settings::from_environment();
    ADD_FAILURE() << "a missing CA file was accepted";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("PELLORA_UPSTREAM_CA_FILE"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

TEST(EnvText, Syntax) {
  const auto got = parse_env_text(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED = spaced value  \n"
      "export EXPORTED=yes\n"
      "SINGLE='a # not comment \\n'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\"\"\n"
      "INLINE=value # comment\n"
      "HASH=a#b\n"
      "EMPTY=\n"
      "MULTI=\"one\ntwo\"\n"
      "NOEQUALS\n"
      "DUP=first\n"
      "DUP=second\r\n"
      "CRLF=x\r\n");
  const std::map<std::string, std::string> m(got.begin(), got.end());
  const std::map<std::string, std::string> want = {{"PLAIN", "value"},
                                                   {"SPACED", "spaced value"},
                                                   {"EXPORTED", "yes"},
                                                   {"SINGLE", "a # not comment \\n"},
                                                   {"DOUBLE", "line\nnext \"q\""},
                                                   {"INLINE", "value"},
                                                   {"HASH", "a#b"},
                                                   {"EMPTY", ""},
                                                   {"MULTI", "one\ntwo"},
                                                   {"DUP", "second"},
                                                   {"CRLF", "x"}};
  EXPECT_EQ(m, want);
}

class EnvSearchTest : public SettingsTest {
 protected:
  EnvSearch search_in(const TempDir& root) {
    EnvSearch s;
    s.executable_dir = root.path() / "bin";
    s.resource_dir = root.path() / "res";
    s.working_dir = root.path() / "work" / "deep";
    std::filesystem::create_directories(s.executable_dir);
    std::filesystem::create_directories(s.resource_dir);
    std::filesystem::create_directories(s.working_dir);
    return s;
  }
};

TEST_F(EnvSearchTest, CandidatesInOrderAndOnlyTheFirstIsLoaded) {
  TempDir root;
  EnvSearch s = search_in(root);
  root.write("work/.env", "FROM=parent\n");
  EXPECT_EQ(find_env_file(s), root.path() / "work" / ".env");  // parent of the working dir
  root.write("work/deep/.env", "FROM=cwd\n");
  EXPECT_EQ(find_env_file(s), s.working_dir / ".env");
  root.write("res/.env", "FROM=res\n");
  EXPECT_EQ(find_env_file(s), s.resource_dir / ".env");
  root.write("bin/.env", "FROM=exe\nONLY_EXE=1\n");
  EXPECT_EQ(find_env_file(s), s.executable_dir / ".env");
  // The per-user folder (Windows' %APPDATA%\Pellora) comes before the executable's.
  s.per_user_dir = root.path() / "appdata" / "Pellora";
  EXPECT_EQ(find_env_file(s), s.executable_dir / ".env");  // no file there yet
  root.write("appdata/Pellora/.env", "FROM=appdata\n");
  EXPECT_EQ(find_env_file(s), s.per_user_dir / ".env");
  const auto explicit_file = root.write("explicit.env", "FROM=explicit\n");
  s.explicit_file = "  " + explicit_file.string() + " ";
  EXPECT_EQ(find_env_file(s), explicit_file);

  // A missing explicit file, or one that is a directory, is skipped.
  s.per_user_dir.clear();
  s.explicit_file = (root.path() / "missing.env").string();
  EXPECT_EQ(find_env_file(s), s.executable_dir / ".env");
  std::filesystem::create_directories(root.path() / "dir.env");
  s.explicit_file = (root.path() / "dir.env").string();
  EXPECT_EQ(find_env_file(s), s.executable_dir / ".env");
  s.explicit_file = "   ";
  EXPECT_EQ(find_env_file(s), s.executable_dir / ".env");
}

TEST_F(EnvSearchTest, LoadingNeverOverridesAndLoadsOneFile) {
  TempDir root;
  EnvSearch s = search_in(root);
  root.write("bin/.env", "PELLORA_RATE_LIMIT_PER_MINUTE=7\nOPENAI_MODEL=gpt-5.5\n");
  root.write("work/deep/.env", "PELLORA_MAX_QUESTIONS=3\n");
  env.set("OPENAI_MODEL", "gpt-5.4");
  env.unset("PELLORA_RATE_LIMIT_PER_MINUTE");
  env.unset("PELLORA_MAX_QUESTIONS");
  EXPECT_EQ(load_env_file(s), s.executable_dir / ".env");
  const Settings loaded = Settings::from_environment();
  EXPECT_EQ(loaded.max_requests_per_minute, 7);
  EXPECT_EQ(loaded.default_model, "gpt-5.4");  // the environment wins
  EXPECT_EQ(loaded.max_ai_questions, 10);      // only in the second file: not seen
}

TEST_F(EnvSearchTest, TildeMeansHome) {
  TempDir home;
  env.set("HOME", home.path().string());
  home.write("pellora.env", "X=1\n");
  EnvSearch s;
  s.explicit_file = "~/pellora.env";
  EXPECT_EQ(find_env_file(s), home.path() / "pellora.env");
}

TEST_F(EnvSearchTest, ProcessCandidatesAreTheProgramsFolders) {
  const EnvSearch s = EnvSearch::for_this_process();
  // The resource folder is the one that holds the packaged resources, as the client's is.
  EXPECT_TRUE(std::filesystem::is_regular_file(s.resource_dir / "pellora_icon.svg"))
      << s.resource_dir;
  EXPECT_EQ(s.executable_dir, std::filesystem::canonical("/proc/self/exe").parent_path());
  EXPECT_EQ(s.working_dir, std::filesystem::current_path());
  EXPECT_FALSE(s.explicit_file.has_value());
}

TEST_F(EnvSearchTest, NothingFoundLoadsNothing) {
  TempDir root;
  EnvSearch s;
  s.working_dir = root.path();
  // The temp folder's parents may hold a stray .env in odd set-ups; only check the outcome
  // is consistent with find_env_file.
  EXPECT_EQ(load_env_file(s), find_env_file(s));
}

}  // namespace
}  // namespace pellora::backend
