// The whole program as a user meets it: the test build of `pellora` runs under Xvfb against a
// fake OpenAI Responses API, in a fresh data folder, and its own script runner drives it
// (tests/e2e/e2e_script_runner.cpp). Afterwards this test checks what the upstream received
// and what the store file holds, then starts the program once more and finds it all again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_scenario.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/responses_fixtures.h"
#include "tests/support/loopback_http.h"
#include "tests/support/ports.h"

// POSIX leaves it to the program to declare this variable; run_program copies the inherited
// environment from it.
extern char** environ;

namespace pellora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Citation;
using test_support::FakeUpstream;
using test_support::Reply;
using test_support::StreamScript;

// Applies to each start of the program, not to a whole test, so a test that starts it twice may
// take up to 180 seconds in the worst case.
constexpr auto RUN_LIMIT = std::chrono::seconds(90);

// Tries each directory in turn, so for "/usr/bin:/bin" it checks two paths. An unset PATH becomes
// an empty list and gives false, and empty entries are skipped rather than read as the current
// directory.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

using pellora::test_support::free_port;

// A file that cannot be opened reads as an empty string; nothing is thrown.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller goes on to start the program.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A tiny valid PNG (one red pixel).
std::string one_pixel_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
      0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08,
      0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D,
      0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // The length is passed explicitly because the data contains zero bytes; built from the pointer
  // alone, the string would end at the first of them.
  return {reinterpret_cast<const char*>(bytes), sizeof bytes};
}

// A status of -1 also covers a program that could not be started, with the reason in `output`. A
// run ended by a signal gives 128 plus the signal's number instead.
struct RunResult {
  int status = -1;  // exit status; -1 when killed for overrunning
  std::string output;
};

// One run of the program under Xvfb with the given extra environment, in `work_dir`.
RunResult run_program(const std::map<std::string, std::string>& extra, const fs::path& work_dir,
                      const std::string& label) {
  // Built in three layers, each overriding the one before: the inherited environment, the removals
  // and fixed platform below, then the caller's `extra`.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string item = *entry;
    const auto eq = item.find('=');
    // Only the first '=' separates name from value, so "A=b=c" becomes A with the value "b=c".
    if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  // A bare X server: no desktop's platform theme or native file dialog, no outside backend
  // settings, no .env of the developer's checkout.
  for (const char* name :
       {"QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "PELLORA_ACCESS_TOKEN",
        "PELLORA_BACKEND_TOKEN", "DISPLAY", "WAYLAND_DISPLAY", "PELLORA_TEST_EXIT_AFTER_SHOW"}) {
    env.erase(name);
  }
  env["QT_QPA_PLATFORM"] = "xcb";
  // Comes last so that a test can override anything inherited, and can even set a name again that
  // was erased above.
  for (const auto& [key, value] : extra) env[key] = value;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since a later push_back could move the
  // strings and leave them dangling. env_text must also outlive the spawn call.
  for (std::string& item : env_text) envp.push_back(item.data());
  envp.push_back(nullptr);

  const fs::path log_path = work_dir / (label + ".out");
  // With -a xvfb-run picks a free display number itself, so a display already in use does not get
  // in the way. What follows -s is one single argument that it hands on to the X server.
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24 -nolisten tcp",
                                   PELLORA_TEST_HOOKS_BINARY};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added. Standard output must point at the
  // log before standard error is duplicated from it; the other way round, errors would go to this
  // test's own output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so an overrun can end xvfb-run, Xvfb and the program together.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, and that is what makes the kill(-pid)
  // further down reach all of them.
  posix_spawnattr_setpgroup(&attributes, 0);
  const std::string previous_dir = fs::current_path();
  // The child inherits this directory. It is a property of the whole process, so it is restored
  // straight after the spawn. The log is opened by the child after the change, so work_dir has to
  // be an absolute path, as the fixture's root is.
  fs::current_path(work_dir);
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, "xvfb-run", &actions, &attributes, argv.data(), envp.data());
  fs::current_path(previous_dir);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  RunResult result;
  // posix_spawnp returns its error instead of setting errno. The status stays -1, so the caller's
  // check for 0 fails and shows this text.
  if (spawned != 0) {
    result.output = "could not start xvfb-run";
    return result;
  }
  // The steady clock keeps the limit right even if the system time is changed during the run.
  const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  int wait_status = 0;
  while (true) {
    // With WNOHANG the call returns 0 while the child still runs, which lets this loop watch the
    // deadline between polls.
    const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) {
      // An exit code of 3 is passed on as 3; a crash by signal 11 becomes 139, as a shell would
      // report it.
      result.status =
          WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      // By now the group has been killed and its leader reaped, but the status is deliberately not
      // taken over: -1 marks the overrun.
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read only after the run has ended, so the text is complete; after an overrun it holds whatever
  // had been written by then.
  result.output = read_text(log_path);
  return result;
}

// The store file, read with SQLite itself rather than through the program's own classes.
class StoreFile {
 public:
  // Opening read-only never creates a missing file, so a program that stored nothing shows up here
  // as a failure. ADD_FAILURE is used because a constructor cannot leave through the fatal ASSERT
  // macros.
  explicit StoreFile(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
  }
  // Closing needs every statement finalized first, which rows() does before it returns. Closing a
  // null handle does nothing.
  ~StoreFile() { sqlite3_close(_db); }
  // A copy would close the same handle a second time.
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // Runs one query and returns each value as text, whatever its column type, so numbers are
  // compared as strings such as "1". `params` fill the ? marks from left to right. A query that
  // does not compile is reported and gives no rows.
  std::vector<std::vector<std::string>> rows(const std::string& sql,
                                             const std::vector<std::string>& params = {}) const {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(_db);
      return out;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite counts parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it take its own copy
      // of the text.
      sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].c_str(), -1,
                        SQLITE_TRANSIENT);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const auto* text = sqlite3_column_text(statement, c);
        // SQL NULL comes back as a null pointer and is turned into an empty string, so callers
        // cannot tell NULL from ''.
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return out;
  }

 private:
  sqlite3* _db = nullptr;
};

// Returns the rest of the line after the first occurrence of `prefix`. For the output "E2E PARTIAL
// 7\n" and the prefix "E2E PARTIAL ", the match is at 0 and the line break at 13, so 13 - 0 - 12 =
// 1 character remains: "7". A missing prefix gives an empty string, and a last line without a
// break is read to its end.
std::string line_value(const std::string& output, const std::string& prefix) {
  const auto at = output.find(prefix);
  if (at == std::string::npos) return {};
  const auto end = output.find('\n', at);
  return output.substr(at + prefix.size(),
                       end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

// The whole text of the first answer as it should be stored once all its pieces have arrived.
std::string join_deltas() {
  std::string text;
  for (const char* piece : ANSWER_A_DELTAS) text += piece;
  return text;
}

std::string question_step(const std::string& topic, const std::string& type,
                          const std::string& question, const json& options, bool allows_custom) {
  // The step is returned as text because the model's reply is a string with JSON inside it. The
  // fields of a final step are present but empty, just as the final step further down carries
  // empty question fields.
  return json{{"status", "question"},
              {"topic", topic},
              {"question_type", type},
              {"question", question},
              {"options", options},
              {"allows_custom", allows_custom},
              {"reason", "It shapes the plan."},
              {"final_prompt", ""},
              {"summary", ""}}
      .dump();
}

// Every upstream answer of the scenario, in the order the program asks for them.
void script_upstream(FakeUpstream& fake) {
  using namespace std::chrono_literals;
  // Positions matter, since the first test reads fake.requests() by index: 0 to 2 are the
  // interview steps, 3 is the answer to the final prompt, 4 is ANSWER_B, 5 the slow answer, 6 its
  // regeneration and 7 ANSWER_C. Adding or moving a reply shifts all the checks after it.
  fake.push(Reply::output_text(
      question_step("Focus", "categorical", QUESTION_1,
                    json::array({{{"label", "A"}, {"text", CHOICE_1}},
                                 {{"label", "B"}, {"text", "Museums and history"}},
                                 {{"label", "C"}, {"text", "Nightlife"}}}),
                    false)));
  fake.push(
      Reply::output_text(question_step("Budget", "numeric", QUESTION_2, json::array(), true)));
  // The final step comes after two answers, which fits the minimum of two questions that
  // environment() sets.
  fake.push(Reply::output_text(json{
      {"status", "final"},
      {"topic", ""},
      {"question_type", "none"},
      {"question", ""},
      {"options", json::array()},
      {"allows_custom", false},
      {"reason", ""},
      {"final_prompt", FINAL_PROMPT},
      {"summary",
       "A Lisbon weekend."}}.dump()));
  StreamScript answer_a;
  for (const char* piece : ANSWER_A_DELTAS) answer_a.deltas.emplace_back(piece);
  answer_a.pause = 400ms;  // room to see the answer half-written, even on a loaded machine
  // These two must turn up again in the stored message's sources_json, in this order.
  answer_a.citations = {Citation{SOURCE_1_TITLE, SOURCE_1_URL},
                        Citation{SOURCE_2_TITLE, SOURCE_2_URL}};
  answer_a.web_searches = {"Lisbon food weekend"};
  fake.push(Reply::stream(answer_a));
  fake.push(Reply::stream({.deltas = {ANSWER_B}}));
  StreamScript slow;
  // Many small pieces with a pause after each leave the script time to press Stop while the answer
  // is still arriving.
  for (int i = 0; i < SLOW_PIECES; ++i) slow.deltas.emplace_back(SLOW_PIECE);
  slow.pause = std::chrono::milliseconds(SLOW_PIECE_PAUSE_MS);
  fake.push(Reply::stream(slow));
  fake.push(Reply::stream({.deltas = {REGENERATED_B2}}));
  fake.push(Reply::stream({.deltas = {ANSWER_C}}));
}

// The text of every input message the upstream received in one request, with its parts.
std::string input_dump(const json& request) {
  // This is serialized JSON, so quotes, line breaks and backslashes appear escaped. Searches in it
  // work for text without such characters; an interview's input, being JSON inside a string, is
  // escaped twice. A request without "input" gives "null".
  return request.value("input", json()).dump();
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before `root` is set, and TearDown relies on that to know there
    // is nothing to remove.
    if (!on_path("xvfb-run")) {
      GTEST_SKIP() << "xvfb-run is not installed, so the end-to-end run is skipped "
                      "(install the Debian package xvfb to run it)";
    }
    // Has to be a writable array, because mkdtemp replaces the X characters in place with the name
    // it chose.
    char pattern[] = "/tmp/pellora-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    data_dir = root / "data";
    files_dir = root / "files";
    // Only the folder for the attachments is created; data_dir is just a path here, so the program
    // meets a place where nothing exists yet.
    fs::create_directories(files_dir);
    // The words "book tickets" are looked for in the store later, to show that the attachment's
    // content was not saved.
    write_bytes(files_dir / ATTACHMENT_TEXT_NAME,
                "# Notes\n\n- book tickets\n- call Ana\n- send the deck\n");
    write_bytes(files_dir / ATTACHMENT_IMAGE_NAME, one_pixel_png());
    // PELLORA_ENV_FILE points at this empty file, so no key or setting can come from an
    // environment file lying around.
    write_bytes(root / "empty.env", "");
    // The pictures go to a folder fixed at build time and not below `root`, so they remain after a
    // successful test has removed its data.
    shots_dir = PELLORA_E2E_SCREENSHOT_DIR;
    fs::create_directories(shots_dir);
  }
  void TearDown() override {
    // A failed test keeps its folder with the program output, the store and the attachments in it.
    if (!root.empty() && !HasFailure()) fs::remove_all(root);
    if (HasFailure()) std::printf("kept %s for inspection\n", root.c_str());
  }

  // The environment for one run. The backend port and the backend URL must name the same port, or
  // the window would look for its backend elsewhere. `script` selects what the script runner does.
  // The question limits of 2 and 3 keep the scripted interviews short and within bounds.
  std::map<std::string, std::string> environment(const FakeUpstream& fake, int port,
                                                 const std::string& script) const {
    return {{"OPENAI_API_KEY", fake.api_key()},
            {"OPENAI_BASE_URL", fake.base_url()},
            {"PELLORA_ENV_FILE", (root / "empty.env").string()},
            {"PELLORA_DATA_DIR", data_dir.string()},
            {"PELLORA_TEST_BACKEND_PORT", std::to_string(port)},
            {"PELLORA_BACKEND_URL", "http://127.0.0.1:" + std::to_string(port) + "/"},
            {"PELLORA_MIN_QUESTIONS", "2"},
            {"PELLORA_MAX_QUESTIONS", "3"},
            {"PELLORA_E2E_SCRIPT", script},
            {"PELLORA_E2E_OUT", shots_dir.string()},
            {"PELLORA_E2E_FILES", files_dir.string()}};
  }

  // An empty `root` means that SetUp stopped before the folder was made.
  fs::path root, data_dir, files_dir, shots_dir;
};

TEST_F(EndToEnd, FirstStartThroughSignInAgainAndTheNextStart) {
  FakeUpstream fake;
  // All replies are queued before the program starts, because from then on its script sets the
  // pace.
  script_upstream(fake);
  const int port = free_port();
  ASSERT_GT(port, 0);

  const RunResult first = run_program(environment(fake, port, "first"), root, "first");
  ASSERT_EQ(first.status, 0) << first.output;
  // Exit status 0 alone could also come from a program that quit early; this line shows that the
  // named script reached its end.
  ASSERT_NE(first.output.find("E2E DONE [first]"), std::string::npos) << first.output;
  // The log holds standard output and standard error together, so both are covered.
  EXPECT_EQ(first.output.find(fake.api_key()), std::string::npos) << "the API key was printed";

  // What the upstream received.
  const std::vector<json> requests = fake.requests();
  ASSERT_EQ(requests.size(), 8u) << "every scripted answer used once, nothing more";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].value("model", ""), "gpt-5.4-mini") << "duvizirer step " << i;
    EXPECT_NE(input_dump(requests[i]).find("weekend trip to Lisbon"), std::string::npos);
  }
  // Request 2 is the first one sent after both questions were answered, so it must carry both
  // answers.
  EXPECT_NE(input_dump(requests[2]).find(CHOICE_1), std::string::npos)
      << "the chosen text, not its label";
  EXPECT_NE(input_dump(requests[2]).find(ANSWER_2), std::string::npos);
  EXPECT_NE(input_dump(requests[3]).find(std::string(FINAL_PROMPT) + FINAL_PROMPT_ADDITION),
            std::string::npos)
      << "the edited final prompt is answered";
  // Request 4 is the message with the two attachments: the text file travels as input_file, the
  // picture as input_image with its data inline.
  const std::string with_files = input_dump(requests[4]);
  EXPECT_NE(with_files.find("input_file"), std::string::npos) << with_files.substr(0, 400);
  EXPECT_NE(with_files.find(ATTACHMENT_TEXT_NAME), std::string::npos);
  EXPECT_NE(with_files.find("input_image"), std::string::npos);
  EXPECT_NE(with_files.find("data:image/png;base64,"), std::string::npos);
  // Later requests in the same chat include that message as history, and that is where its files
  // could slip in again.
  for (std::size_t i = 5; i < requests.size(); ++i) {
    EXPECT_EQ(input_dump(requests[i]).find("input_file"), std::string::npos)
        << "attachments go with their own message only (request " << i << ")";
  }
  // Request 5 received the slow pieces and request 6 asks for that same answer anew, so neither
  // text may be part of its input.
  EXPECT_EQ(input_dump(requests[6]).find(REGENERATED_B2), std::string::npos);
  EXPECT_EQ(input_dump(requests[6]).find(SLOW_PIECE), std::string::npos)
      << "a regeneration does not send the answer it replaces";
  // The logs are read only after every stream has ended, because until then a stream may not yet
  // have noticed that its reader left.
  ASSERT_TRUE(fake.wait_for_finished_streams(fake.stream_logs().size()));
  bool stopped_upstream = false;
  for (const auto& log : fake.stream_logs()) {
    // Both conditions are needed: the reader went away, and it did so before all the scripted
    // pieces were written. One such stream is enough.
    if (log.client_gone && log.deltas_written < static_cast<std::size_t>(SLOW_PIECES))
      stopped_upstream = true;
  }
  EXPECT_TRUE(stopped_upstream) << "Stop also ends the backend's upstream stream";

  // What the store holds.
  {
    // The block closes the store file before the program is started again on the same data folder.
    StoreFile store(data_dir / "pellora.db");
    // Seventeen significant digits carry a double through text and back without loss, so the
    // rounding below starts from the exact balance.
    const auto users = store.rows("SELECT id, email, printf('%.17g', credits) FROM users");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0][1], EMAIL);
    const double credits = std::stod(users[0][2]);
    EXPECT_LT(credits, 1000.0);
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.2f", credits);
    // The badge shows two decimals: a stored 998.5 would have to read "998.50 Credits".
    EXPECT_EQ(line_value(first.output, "E2E CREDITS "), std::string(shown) + " Credits")
        << "the badge showed the stored balance";

    const std::string user = users[0][0];
    const auto settings = store.rows("SELECT key, value FROM settings ORDER BY key");
    std::map<std::string, std::string> setting;
    // Looking up a missing key with [] gives an empty string, so an absent setting fails its
    // comparison without a crash. The token is checked with count() because there absence is the
    // point.
    for (const auto& row : settings) setting[row[0]] = row[1];
    EXPECT_EQ(setting["current_user_id"], user);
    EXPECT_EQ(setting["user:" + user + ":theme"], "light");
    EXPECT_EQ(setting.count("backend_token"), 0u) << "the token never lands in the store file";

    const auto chats =
        store.rows("SELECT id, title, pinned, model, web_search FROM chats ORDER BY pinned DESC");
    // Sorting by pinned in descending order puts the pinned chat first, so index 0 is the
    // interview's chat and index 1 the renamed one.
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0][1], REQUEST_A);
    EXPECT_EQ(chats[0][2], "1");
    EXPECT_EQ(chats[1][1], RENAMED_B);
    EXPECT_EQ(chats[1][2], "0");
    for (const auto& chat : chats) {
      EXPECT_EQ(chat[3], "gpt-5.4-mini");
      EXPECT_EQ(chat[4], "1");
    }

    const std::string messages_sql =
        "SELECT role, content, variants_json, active_variant, model, sources_json FROM messages "
        "WHERE chat_id = ? ORDER BY sequence";
    const auto a = store.rows(messages_sql, {chats[0][0]});
    // The three messages are the original request, the edited final prompt and its answer. The
    // interview's questions and answers are not messages of the chat.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0][0], "user");
    EXPECT_EQ(a[0][1], REQUEST_A);
    EXPECT_EQ(a[1][1], std::string(FINAL_PROMPT) + FINAL_PROMPT_ADDITION);
    EXPECT_EQ(a[2][0], "assistant");
    EXPECT_EQ(a[2][1], join_deltas());
    EXPECT_EQ(a[2][4], "gpt-5.4-mini");
    const json sources = json::parse(a[2][5]);
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]["url"], SOURCE_1_URL);
    EXPECT_EQ(sources[1]["title"], SOURCE_2_TITLE);

    const auto b = store.rows(messages_sql, {chats[1][0]});
    // Request, answer, second request, and one last message that holds both the stopped answer and
    // its regeneration as variants.
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0][1], REQUEST_B);
    EXPECT_EQ(b[1][1], ANSWER_B);
    EXPECT_EQ(b[2][1], REQUEST_B2);
    const json variants = json::parse(b[3][2]);
    ASSERT_EQ(variants.size(), 2u);
    const std::string partial = variants[0].get<std::string>();
    // The script prints how many pieces it saw when it stopped, so the expected text follows the
    // actual timing: for 3 it is SLOW_PIECE three times. Without that line stoi throws and the
    // test fails.
    const int pieces = std::stoi(line_value(first.output, "E2E PARTIAL "));
    std::string expected_partial;
    for (int i = 0; i < pieces; ++i) expected_partial += SLOW_PIECE;
    EXPECT_EQ(partial, expected_partial) << "the stopped answer keeps exactly what arrived";
    EXPECT_EQ(variants[1], REGENERATED_B2);
    EXPECT_EQ(b[3][3], "0") << "the first variant was chosen again";
    // `content` mirrors the active variant, so after switching back it must equal variant 0 and
    // not the newer text.
    EXPECT_EQ(b[3][1], partial);

    EXPECT_TRUE(store.rows("SELECT 1 FROM messages WHERE content LIKE '%book tickets%'").empty())
        << "attachments are never stored";
    // Request 7 was answered, yet no chat with this title remains, in keeping with the two chats
    // counted above.
    EXPECT_TRUE(store.rows("SELECT 1 FROM chats WHERE title = ?", {REQUEST_C}).empty());
  }

  for (const char* shot : {"main-dark.png", "main-light.png"}) {
    const fs::path path = shots_dir / shot;
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_GT(fs::file_size(path), 20000u) << "a real picture of the window: " << path;
  }

  // The next start opens the remembered account straight away, with everything in place.
  const RunResult again = run_program(environment(fake, free_port(), "reopen"), root, "reopen");
  // This run shares the data folder with the first but gets a newly chosen port, so only what was
  // stored connects the two.
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("E2E DONE [reopen]"), std::string::npos) << again.output;
  EXPECT_EQ(line_value(again.output, "E2E CREDITS "), line_value(first.output, "E2E CREDITS "));
  // All eight replies are used up, so the count would rise with any request made on opening.
  EXPECT_EQ(fake.request_count(), 8u) << "opening chats asks nothing of the upstream";
  const fs::path search_shot = shots_dir / "search-light.png";
  ASSERT_TRUE(fs::exists(search_shot)) << search_shot;
  EXPECT_GT(fs::file_size(search_shot), 20000u) << "a real picture of the window: " << search_shot;
}

// About you in the real window: set in Settings, carried by every step of the interview to the
// upstream, and grown by "Remember this"; the store holds the remembered line afterwards.
TEST_F(EndToEnd, AboutYouReachesTheInterviewAndRememberAddsToIt) {
  FakeUpstream fake;
  // Two questions and no final step: the script answers the first and the interview ends at the
  // second.
  fake.push(
      Reply::output_text(question_step("budget", "numeric", QUESTION_D1, json::array(), true)));
  fake.push(
      Reply::output_text(question_step("season", "open_text", QUESTION_D2, json::array(), true)));
  const int port = free_port();
  ASSERT_GT(port, 0);

  const RunResult run = run_program(environment(fake, port, "about-you"), root, "about-you");
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_NE(run.output.find("E2E DONE [about-you]"), std::string::npos) << run.output;

  const std::vector<json> requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u) << "two interview steps, nothing more";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The interviewer's input is a JSON document inside a string, so it is parsed a second time
    // before its fields can be read.
    const json state = json::parse(requests[i]["input"].get<std::string>());
    // A missing field reads as an empty string and fails this comparison with the step's number,
    // where [] on a const object would not be allowed.
    EXPECT_EQ(state.value("known_about_the_user", ""), ABOUT_YOU) << "step " << i;
    EXPECT_NE(requests[i]["instructions"].get<std::string>().find("known_about_the_user"),
              std::string::npos)
        << "step " << i;
  }
  const json second = json::parse(requests[1]["input"].get<std::string>());
  // The list holds what was answered before the step, so the second step has exactly one entry.
  ASSERT_EQ(second["answers"].size(), 1u);
  EXPECT_EQ(second["answers"][0]["answer"], ANSWER_D1);

  StoreFile store(data_dir / "pellora.db");
  const auto users = store.rows("SELECT id FROM users");
  ASSERT_EQ(users.size(), 1u);
  const auto about = store.rows("SELECT value FROM settings WHERE key = ?",
                                {"user:" + users[0][0] + ":about_you"});
  ASSERT_EQ(about.size(), 1u);
  // The remembered line is appended after a line break and the text typed in Settings stays in
  // front of it unchanged.
  EXPECT_EQ(about[0][0], std::string(ABOUT_YOU) + "\n" + REMEMBERED_D1);
  const fs::path shot = shots_dir / "settings-about-you.png";
  ASSERT_TRUE(fs::exists(shot)) << shot;
}

// How answers ended, in the real window against the real backend: one stopped at the length
// limit (priced by the usage it reported), one broke off with an upstream error after its first
// words. Each keeps its text and says why, and says it again after a restart.
TEST_F(EndToEnd, AnswersThatStopEarlyOrBreakOffSayWhyAndKeepTheirText) {
  namespace fixtures = test_support::fixtures;
  FakeUpstream fake;
  std::vector<std::string> deltas(std::begin(ANSWER_G_DELTAS), std::end(ANSWER_G_DELTAS));
  // Both replies have HTTP status 200. What went wrong is told only by events inside the stream,
  // so the status code gives the backend no hint.
  fake.push(Reply::raw(200, fixtures::incomplete_stream(deltas, "max_output_tokens", 40, 2000),
                       "text/event-stream"));
  fake.push(Reply::raw(
      200, fixtures::nested_error_stream({ANSWER_G2_PART}, "server_error", UPSTREAM_REASON),
      "text/event-stream"));
  const int port = free_port();
  ASSERT_GT(port, 0);

  const RunResult run = run_program(environment(fake, port, "endings"), root, "endings");
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_NE(run.output.find("E2E DONE [endings]"), std::string::npos) << run.output;
  // The second answer ended in an error, but part of it had already arrived; asking again would
  // add a third request.
  EXPECT_EQ(fake.request_count(), 2u) << "neither answer was asked for again";

  StoreFile store(data_dir / "pellora.db");
  // Sorting by rowid gives the order in which the answers were stored: the one cut at the length
  // limit first, the broken one second.
  const auto answers = store.rows(
      "SELECT content, interrupted_json FROM messages WHERE role = 'assistant' ORDER BY rowid");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0][0], std::string(ANSWER_G_DELTAS[0]) + ANSWER_G_DELTAS[1]);
  EXPECT_EQ(answers[1][0], ANSWER_G2_PART);
  // The upstream's own wording has to survive in the stored record, since after a restart there is
  // nothing else left to tell it from.
  EXPECT_NE(answers[1][1].find(UPSTREAM_REASON), std::string::npos) << answers[1][1];

  const RunResult again =
      run_program(environment(fake, free_port(), "endings-reopen"), root, "endings-reopen");
  // The second script runs on the same store while the fake has no replies left, so whatever it
  // finds was kept on disk.
  ASSERT_EQ(again.status, 0) << again.output;
  ASSERT_NE(again.output.find("E2E DONE [endings-reopen]"), std::string::npos) << again.output;
  EXPECT_EQ(fake.request_count(), 2u) << "reopening asks nothing of the upstream";
}

// Work kept through failures, in the real window. The backend runs as a program of its own, so
// the script can kill it while an answer streams; the interview's first answer is kept through
// a failed step and resumed from the chat.
TEST_F(EndToEnd, KeptWorkThroughAFailedStepAndAKilledBackend) {
  FakeUpstream fake;
  // The resulting request order, used by index below: 0 asks the first question, 1 to 3 get the
  // unusable replies, 4 is the resumed step and 5 the slow answer.
  fake.push(Reply::output_text(question_step("days", "numeric", QUESTION_E1, json::array(), true)));
  // Three replies that are no step at all: the interviewer gives up on this step.
  for (int i = 0; i < 3; ++i) fake.push(Reply::output_text("not a step"));
  fake.push(
      Reply::output_text(question_step("month", "open_text", QUESTION_E2, json::array(), true)));
  std::vector<std::string> pieces(SLOW_PIECES, SLOW_PIECE);
  // The stream has to last long enough for the script to kill the backend in the middle of it.
  fake.push(
      Reply::stream({.deltas = pieces, .pause = std::chrono::milliseconds(SLOW_PIECE_PAUSE_MS)}));

  const int port = free_port();
  ASSERT_GT(port, 0);
  // Started here with the same key, upstream address and question limits that environment() gives
  // the window, because a backend that is already running does not take its settings from the
  // window.
  test_support::ChildProcess backend({PELLORA_BACKEND_PROGRAM, "--port", std::to_string(port)},
                                     {{"OPENAI_API_KEY", fake.api_key()},
                                      {"OPENAI_BASE_URL", fake.base_url()},
                                      {"PELLORA_ENV_FILE", (root / "empty.env").string()},
                                      {"PELLORA_MIN_QUESTIONS", "2"},
                                      {"PELLORA_MAX_QUESTIONS", "3"}},
                                     root / "backend.log");
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The port answers only once the backend is listening, so /health is polled every 50 ms for up
  // to 15 seconds. Starting the window earlier could make it launch a backend of its own. On a
  // timeout the failure shows the backend's log.
  while (test_support::http_exchange("127.0.0.1", port, "GET", "/health").status != 200) {
    ASSERT_LT(std::chrono::steady_clock::now(), ready_by) << backend.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The program finds that backend answering, starts none of its own, and uses it.
  std::map<std::string, std::string> env = environment(fake, port, "kept-work");
  // The script needs the process id to kill exactly this backend.
  env["PELLORA_E2E_BACKEND_PID"] = std::to_string(backend.pid());
  const RunResult run = run_program(env, root, "kept-work");
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_NE(run.output.find("E2E DONE [kept-work]"), std::string::npos) << run.output;
  // Without this check the run could pass although the stream had simply ended by itself.
  EXPECT_FALSE(backend.running()) << "the script killed the backend";

  // The resumed step carried the kept answer.
  const std::vector<json> requests = fake.requests();
  ASSERT_EQ(requests.size(), 6u);
  const json resumed = json::parse(requests[4]["input"].get<std::string>());
  // The answer was given before the failed step and was not asked for again, so the resumed
  // request must bring it along from what was kept.
  ASSERT_EQ(resumed["answers"].size(), 1u);
  EXPECT_EQ(resumed["answers"][0]["answer"], ANSWER_E1);

  // The pasted picture went with the long answer's question, as a PNG image.
  const std::string pasted = input_dump(requests[5]);
  // Request 5 is the last one, the question whose answer streams slowly.
  EXPECT_NE(pasted.find("input_image"), std::string::npos) << pasted.substr(0, 400);
  EXPECT_NE(pasted.find("data:image/png;base64,"), std::string::npos);

  StoreFile store(data_dir / "pellora.db");
  // An interview row has no text of its own to search by here, so it is found through the message
  // that started it.
  const auto kept = store.rows(
      "SELECT i.answers_json FROM interviews i JOIN messages m ON m.id = i.request_message_id "
      "WHERE m.content = ?",
      {REQUEST_E});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0][0].find(ANSWER_E1), std::string::npos) << kept[0][0];
  // The answer that broke off is stored with what had arrived, marked interrupted.
  const auto answer = store.rows(
      "SELECT a.content, a.interrupted_json FROM messages a JOIN messages q ON q.chat_id = "
      "a.chat_id WHERE q.content = ? AND a.role = 'assistant'",
      {REQUEST_F});
  // The query pairs the question with the assistant messages of its chat, so one row means one
  // stored answer, not a second one added after the break.
  ASSERT_EQ(answer.size(), 1u);
  // rfind with position 0 tests whether the text starts with the piece, so at least one piece must
  // have been kept; the next check sets the upper limit, below the full number of pieces.
  EXPECT_EQ(answer[0][0].rfind(SLOW_PIECE, 0), 0u) << answer[0][0];
  EXPECT_LT(answer[0][0].size(), std::string(SLOW_PIECE).size() * SLOW_PIECES)
      << "only what had arrived";
  EXPECT_NE(answer[0][1], "{}") << "the interruption's reason is stored with it";
  for (const char* shot : {"interview-step-failed.png", "interview-resume-offered.png",
                           "interrupted-answer-kept.png"}) {
    // EXPECT lets the loop go on, so one run names every picture that is absent.
    EXPECT_TRUE(fs::exists(shots_dir / shot)) << shot;
  }
}

}  // namespace
}  // namespace pellora::e2e
