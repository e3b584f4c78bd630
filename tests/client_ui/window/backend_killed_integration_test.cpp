// The real backend program killed in the middle of an answer: the text that had arrived stays
// as the stored answer with a note and Retry, nothing is charged, and the chat opened again (a
// new window on the same store, as after a restart) still holds it.
#include <csignal>
#include <fstream>

#include "client/ui/cards/interrupted_note.h"
#include "tests/client_ui/window/streaming_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_http.h"
#include "tests/support/ports.h"
#include "tests/support/wait_until.h"

namespace pellora::client::testing {
namespace {

using test_support::ChildProcess;

class BackendKilled : public StreamingTest {
 protected:
  // Starts pellora-backend on a free port, calling the fake for answers; its URL.
  QString start_backend_program() {
    const std::filesystem::path folder = dir.path().toStdString();
    std::ofstream(folder / "empty.env").flush();
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = test_support::free_port();
      program = std::make_unique<ChildProcess>(
          std::vector<std::string>{PELLORA_BACKEND_PROGRAM, "--port", std::to_string(port)},
          std::map<std::string, std::optional<std::string>>{
              {"PELLORA_ENV_FILE", (folder / "empty.env").string()},
              {"OPENAI_API_KEY", fake.api_key()},
              {"OPENAI_BASE_URL", fake.base_url()},
              {"OPENAI_MODEL", std::nullopt},
              {"PELLORA_BACKEND_TOKEN", std::nullopt}},
          folder / ("backend-" + std::to_string(attempt) + ".log"));
      const auto healthy = [&] {
        return test_support::http_exchange("127.0.0.1", port, "GET", "/health").status == 200;
      };
      if (test_support::wait_until([&] { return healthy() || !program->running(); },
                                   std::chrono::seconds(20)) &&
          healthy()) {
        return QStringLiteral("http://127.0.0.1:%1").arg(port);
      }
    }
    ADD_FAILURE() << "pellora-backend did not start";
    return {};
  }

  std::unique_ptr<ChildProcess> program;
};

TEST_F(BackendKilled, TheTextThatArrivedIsKeptWithANoteAndNothingIsCharged) {
  const QString url = start_backend_program();
  ASSERT_FALSE(url.isEmpty());
  store->set_setting("backend_url", url);
  fake.push(stalled({"Line one\n", "Line two\n", "```cpp\nint x = 1;\n"}));
  window = open_ready_window(store.get(), user_id, [] { return true; });
  const double before = balance();
  send("Write a long answer");
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text().contains("int x"); }));
  program->signal(SIGKILL);
  ASSERT_TRUE(wait_idle(20000));

  const QString chat_id = *test_seam(window).current_chat_id();
  const auto rows = store->messages(chat_id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].content, "Line one\nLine two\n```cpp\nint x = 1;\n");
  EXPECT_FALSE(interruption_of(rows[1]).isEmpty());
  EXPECT_DOUBLE_EQ(balance(), before);
  ASSERT_EQ(cards().size(), 2);
  const QList<InterruptedNote*> notes = cards()[1]->findChildren<InterruptedNote*>();
  ASSERT_EQ(notes.size(), 1);
  EXPECT_TRUE(notes[0]->label()->text().startsWith("The answer was interrupted: "));

  // As after a restart: a new window on the same store shows the kept answer and its note.
  window.reset();
  settle();
  window = open_ready_window(store.get(), user_id, [] { return true; });
  window->load_chat(chat_id);
  settle();
  ASSERT_EQ(cards().size(), 2);
  cards()[1]->ensure_built();
  EXPECT_EQ(cards()[1]->content(), rows[1].content);
  EXPECT_EQ(cards()[1]->findChildren<InterruptedNote*>().size(), 1);
}

}  // namespace
}  // namespace pellora::client::testing
