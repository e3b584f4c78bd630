#pragma once
// Shared by the answer-streaming test programs: the real main window (offscreen) on a real store
// in a temp folder, a real backend on an ephemeral loopback port whose OpenAI base URL is the
// fake Responses API server, all in this process.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QToolButton>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>

#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"
#include "tests/support/fake_upstream.h"

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace pellora::client::testing {

using test_support::Citation;
using test_support::FakeUpstream;
using test_support::Reply;
using test_support::StreamEnd;
using test_support::StreamScript;

// A backend on 127.0.0.1, port of the system's choice, that calls `fake` for every answer.
class UpstreamBackend : public test_support::ServedBackend {
 public:
  explicit UpstreamBackend(const FakeUpstream& fake) : ServedBackend(settings_for(fake)) {}
  QString url() const { return QString::fromStdString(base_url()); }

 private:
  static backend::Settings settings_for(const FakeUpstream& fake) {
    backend::Settings settings;
    settings.openai_api_key = fake.api_key();
    settings.openai_base_url = fake.base_url();
    return settings;
  }
};

class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_app();
    DialogSeam::intercept();
    ASSERT_TRUE(dir.isValid());
    store = make_test_store(dir, user_id);
    backend = std::make_unique<UpstreamBackend>(fake);
    store->set_setting("backend_url", backend->url());
  }

  void TearDown() override {
    window.reset();
    settle();
    // The fake goes first: that ends its stalled streams, so the backend's producers waiting on
    // them return and the backend can stop.
    upstream.reset();
    backend.reset();
    store.reset();
    DialogSeam::release();
  }

  // Opens the window and lets its start-up backend check and model fetch finish, so they
  // never change the model list in the middle of a test.
  PelloraMainWindow& open_window() {
    window = open_ready_window(store.get(), user_id, [&] { return backend->answered("/models"); });
    return *window;
  }

  // Types text and presses "Send now".
  void send(const QString& text) {
    test_seam(window).composer()->setPlainText(text);
    test_seam(window).send_button()->click();
  }

  // Waits until the running answer has ended and its worker is gone.
  bool wait_idle(int timeout_ms = 10000) {
    const bool ok = wait_until(
        [&] { return !test_seam(window).busy() && test_seam(window).current_stream().isNull(); },
        timeout_ms);
    settle();
    return ok;
  }

  // The message cards in the conversation, top to bottom.
  QList<MessageWidget*> cards() const { return message_cards(*window); }

  double balance() { return store->user(user_id)->credits; }

  // A stored chat with alternating user/assistant messages, oldest first.
  QString chat_with(const QStringList& texts, const QString& title = "Stored chat") {
    const QString id = store->create_chat(user_id, "gpt-5.4-mini", false);
    store->update_chat(id, {{"title", title}});
    for (int i = 0; i < texts.size(); ++i) {
      if (i % 2 == 0) {
        store->add_message(id, "user", texts[i]);
      } else {
        store->add_message(id, "assistant", texts[i], "gpt-5.4-nano");
      }
    }
    return id;
  }

  QStringList stored_contents(const QString& chat_id) {
    QStringList out;
    for (const MessageRow& row : store->messages(chat_id)) out << row.role + ":" + row.content;
    return out;
  }

  // The upstream request bodies as text, to look for what reached the model.
  std::string upstream_request(std::size_t index) const {
    const auto requests = fake.requests();
    return index < requests.size() ? requests[index].dump() : std::string("<no request>");
  }

  std::unique_ptr<FakeUpstream> upstream = std::make_unique<FakeUpstream>();
  FakeUpstream& fake = *upstream;
  QTemporaryDir dir;
  std::unique_ptr<Database> store;
  qint64 user_id = 0;
  std::unique_ptr<UpstreamBackend> backend;
  std::unique_ptr<PelloraMainWindow> window;
};

// A stream of `deltas` that then waits, so the test decides when it ends.
inline Reply stalled(std::vector<std::string> deltas = {}) {
  return Reply::stream({.deltas = std::move(deltas), .end = StreamEnd::stall});
}

}  // namespace pellora::client::testing
