// What a screen reader hears of the whole program: the test build of `pellora` runs under Xvfb
// in a private D-Bus session with its own accessibility bus (at-spi2-core), its accessibility
// bridge on, and its script runner ("screen-reader") walks sign-in, a clarified chat, an answer
// and the settings. At each stage tests/e2e/atspi_walk.py reads the real AT-SPI tree, as Orca
// does, and reports every shown control without a name, value labels without their value, chat
// rows whose options cannot be reached and an answer whose end is not announced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/e2e_scenario.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/ports.h"

namespace pellora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeUpstream;
using test_support::Reply;
using test_support::StreamScript;

// The probe for the whole test: without an executable at this path there is no accessibility bus
// to read, so the test is skipped instead of failing.
constexpr char BUS_LAUNCHER[] = "/usr/libexec/at-spi-bus-launcher";

// A missing or unreadable file gives an empty string, not an error; the test then fails because
// the text holds no closing "E2E DONE" line.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wraps a text in single quotes for the shell. A quote inside the text closes the string, adds an
// escaped quote and opens the string again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST(ScreenReader, EveryShownControlIsNamedAndTheAnswersEndIsHeard) {
  if (::access(BUS_LAUNCHER, X_OK) != 0) {
    GTEST_SKIP() << "at-spi2-core is not installed (no " << BUS_LAUNCHER
                 << "), so the screen reader's walk is skipped (install the Debian package "
                    "at-spi2-core to run it)";
  }
  // mkdtemp writes the chosen name over the six X's, so the pattern must be a writable array, and
  // root has to be taken from it after the call.
  char pattern[] = "/tmp/pellora-atspi.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const fs::path out = PELLORA_E2E_ATSPI_OUT_DIR;
  fs::create_directories(out);
  std::ofstream(root / "empty.env") << "";

  FakeUpstream fake;
  // The replies are queued in the order in which the walk asks for them: one question, the final
  // prompt once that is answered, then the streamed answer.
  fake.push(Reply::output_text(json{{"status", "question"},
                                    {"topic", "Focus"},
                                    {"question_type", "categorical"},
                                    {"question", QUESTION_1},
                                    {"options", json::array({{{"label", "A"}, {"text", CHOICE_1}},
                                                             {{"label", "B"}, {"text", "Museums"}}})},
                                    {"allows_custom", false},
                                    {"reason", "It shapes the plan."},
                                    {"final_prompt", ""},
                                    {"summary", ""}}
                                   .dump()));
  fake.push(Reply::output_text(json{{"status", "final"},
                                    {"topic", ""},
                                    {"question_type", "none"},
                                    {"question", ""},
                                    {"options", json::array()},
                                    {"allows_custom", false},
                                    {"reason", ""},
                                    {"final_prompt", FINAL_PROMPT},
                                    {"summary", "A Lisbon weekend."}}
                                   .dump()));
  StreamScript answer;
  for (const char* piece : ANSWER_A_DELTAS) answer.deltas.emplace_back(piece);
  fake.push(Reply::stream(answer));

  // The same port goes into PELLORA_TEST_BACKEND_PORT and PELLORA_BACKEND_URL below; the two must
  // agree for the window to reach its backend.
  const int port = test_support::free_port();
  ASSERT_GT(port, 0);
  const std::pair<const char*, std::string> environment[] = {
      {"OPENAI_API_KEY", fake.api_key()},
      {"OPENAI_BASE_URL", fake.base_url()},
      {"PELLORA_ENV_FILE", (root / "empty.env").string()},
      {"PELLORA_DATA_DIR", (root / "data").string()},
      {"PELLORA_TEST_BACKEND_PORT", std::to_string(port)},
      {"PELLORA_BACKEND_URL", "http://127.0.0.1:" + std::to_string(port) + "/"},
      {"PELLORA_MIN_QUESTIONS", "1"},
      {"PELLORA_MAX_QUESTIONS", "3"},
      {"PELLORA_E2E_SCRIPT", "screen-reader"},
      {"PELLORA_E2E_OUT", out.string()},
      {"PELLORA_ATSPI_WALKER", PELLORA_ATSPI_WALKER},
      {"QT_QPA_PLATFORM", "xcb"},
      {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
      {"QT_ACCESSIBILITY", "1"},
  };
  // Set in this process so that the shell started by std::system, and what it starts, inherit
  // them. The last argument 1 replaces a value the environment already holds.
  for (const auto& [key, value] : environment) ::setenv(key, value.c_str(), 1);
  // The developer's own desktop session may have set these; they are removed so that display,
  // theme, bus address and tokens do not leak into the run.
  for (const char* name : {"QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                           "PELLORA_ACCESS_TOKEN", "PELLORA_BACKEND_TOKEN", "DISPLAY",
                           "WAYLAND_DISPLAY", "PELLORA_TEST_EXIT_AFTER_SHOW", "AT_SPI_BUS_ADDRESS",
                           "PELLORA_IN_ATSPI_SESSION"}) {
    ::unsetenv(name);
  }
  // Another build of the program may be walked instead (PELLORA_E2E_PROGRAM), to compare trees.
  const char* other_program = std::getenv("PELLORA_E2E_PROGRAM");
  const std::string program = other_program ? other_program : PELLORA_TEST_HOOKS_BINARY;
  const fs::path log = root / "run.out";
  // timeout ends the run after 180 seconds and kills it 5 seconds later if it is still there, so a
  // hang cannot block the test. Both output streams go to one log, and standard input is empty.
  const std::string command =
      "timeout -k 5 180 " + shell_quoted(PELLORA_ATSPI_SESSION) +
      " xvfb-run -a -s '-screen 0 1600x1000x24 -nolisten tcp' " +
      shell_quoted(program) + " > " + shell_quoted(log.string()) +
      " 2>&1 < /dev/null";
  // The status is 0 if the whole chain exited with 0; a failed step of the script (exit status 3)
  // or the time limit makes it non-zero.
  const int status = std::system(command.c_str());
  const std::string output = read_text(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("E2E DONE [screen-reader]"), std::string::npos) << output;
  EXPECT_EQ(output.find("FAULT:"), std::string::npos) << output;
  // Four of the five trees carry the stage names that the script hands to the walker, as "sign-in"
  // gives tree-sign-in.txt; a missing file means that a stage was not written.
  for (const char* tree : {"tree-sign-in.txt", "tree-question.txt", "tree-final.txt",
                           "tree-main.txt", "tree-settings.txt", "top-bar.txt", "chat-row.txt"}) {
    EXPECT_TRUE(fs::exists(out / tree)) << "the walk wrote " << tree;
  }
  // A failed run keeps its data directory and log for a look afterwards. The trees lie in the
  // other directory, out, and stay in both cases.
  if (!HasFailure()) {
    fs::remove_all(root);
  } else {
    std::printf("kept %s for inspection\n", root.c_str());
  }
}

}  // namespace
}  // namespace pellora::e2e
