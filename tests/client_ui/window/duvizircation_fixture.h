#pragma once
// Shared by the duvizircation and settings test programs: the real main window (offscreen) on a
// real store in a temp folder, and a real backend on an ephemeral loopback port whose OpenAI
// base URL is the fake Responses API server, all in this process. The backend records every
// request and answer it served, so a test reads exactly what the window sent to /clarify.
#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTextEdit>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "backend/service/pricing.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"
#include "tests/support/fake_upstream.h"

namespace pellora::client::testing {

using test_support::FakeUpstream;
using test_support::Reply;
using test_support::StreamEnd;
using test_support::StreamScript;
using test_support::Usage;

// One request the backend answered: its path, status and body. (The answer body is not kept:
// it may leave compressed.)
struct Exchange {
  std::string path;
  int status = 0;
  QJsonObject request;
};

// A backend on 127.0.0.1, port of the system's choice, calling `fake` for every model call.
class RecordingBackend : public test_support::ServedBackend {
 public:
  RecordingBackend(const FakeUpstream& fake, backend::Settings settings)
      : ServedBackend(with_fake(fake, std::move(settings))) {}
  QString url() const { return QString::fromStdString(base_url()); }
  std::vector<client::testing::Exchange> exchanges(const std::string& path) const {
    std::vector<client::testing::Exchange> out;
    for (const auto& exchange : ServedBackend::exchanges()) {
      if (exchange.path != path) continue;
      out.push_back({exchange.path, exchange.status,
                     QJsonDocument::fromJson(QByteArray::fromStdString(exchange.body)).object()});
    }
    return out;
  }
  std::size_t count(const std::string& path) const { return exchanges(path).size(); }

 private:
  static backend::Settings with_fake(const FakeUpstream& fake, backend::Settings settings) {
    settings.openai_api_key = fake.api_key();
    settings.openai_base_url = fake.base_url();
    return settings;
  }
};

// A scripted model step in the duvizirer's output format.
inline std::string question_step(
    const std::string& topic, const std::string& question,
    const std::vector<std::pair<std::string, std::string>>& options = {}, bool allows_custom = true,
    const std::string& reason = "") {
  nlohmann::json choices = nlohmann::json::array();
  for (const auto& [label, text] : options) choices.push_back({{"label", label}, {"text", text}});
  return nlohmann::json{{"status", "question"},
                        {"topic", topic},
                        {"question_type", options.empty() ? "open_text" : "categorical"},
                        {"question", question},
                        {"options", choices},
                        {"allows_custom", allows_custom},
                        {"reason", reason},
                        {"final_prompt", ""},
                        {"summary", ""}}
      .dump();
}

inline std::string final_step(const std::string& prompt) {
  return nlohmann::json{{"status", "final"},
                        {"topic", ""},
                        {"question_type", "open_text"},
                        {"question", ""},
                        {"options", nlohmann::json::array()},
                        {"allows_custom", false},
                        {"reason", ""},
                        {"final_prompt", prompt},
                        {"summary", "Ready."}}
      .dump();
}

class DuvizircationTest : public ::testing::Test {
 protected:
  // The backend's interview bounds; the defaults (5 to 10) make tests long, so most use fewer.
  virtual backend::Settings backend_settings() const {
    backend::Settings settings;
    settings.min_ai_questions = 1;
    return settings;
  }

  void SetUp() override {
    test_app();
    DialogSeam::intercept();
    ASSERT_TRUE(dir.isValid());
    store = make_test_store(dir, user_id);
    backend = std::make_unique<RecordingBackend>(fake, backend_settings());
    store->set_setting("backend_url", backend->url());
  }

  void TearDown() override {
    fake.release_stalls();
    window.reset();
    settle();
    backend.reset();
    store.reset();
    DialogSeam::release();
  }

  // Opens the window and lets its start-up backend check and model fetch finish.
  PelloraMainWindow& open_window() {
    window = open_ready_window(store.get(), user_id, [&] { return backend->count("/models") > 0; });
    return *window;
  }

  // Types the request and presses "Clarify".
  void clarify(const QString& text) {
    test_seam(window).composer()->setPlainText(text);
    test_seam(window).clarify_button()->click();
  }

  // Waits until the running step (or answer stream) has ended, then lets the cards settle.
  bool wait_idle(int timeout_ms = 10000) {
    const bool ok = wait_until(
        [&] {
          return !test_seam(window).busy() && test_seam(window).clarify_request().isNull() &&
                 test_seam(window).current_stream().isNull();
        },
        timeout_ms);
    settle();
    return ok;
  }

  // The widgets in the conversation, top to bottom (the trailing stretch left out).
  QList<QWidget*> conversation() const {
    QList<QWidget*> out;
    for (int i = 0; i < test_seam(window).messages_layout()->count(); ++i) {
      if (QWidget* widget = test_seam(window).messages_layout()->itemAt(i)->widget())
        out.append(widget);
    }
    return out;
  }

  // The runtime cards still alive, in order.
  QList<QWidget*> runtime() const {
    QList<QWidget*> out;
    for (const QPointer<QWidget>& card : test_seam(window).clarify_runtime_widgets()) {
      if (card) out.append(card.data());
    }
    return out;
  }

  // A short description of each conversation entry, to compare whole layouts at once:
  // "stored user: text", "answer: text", "recap: question", "question: text", "final: prompt",
  // "loading", "error: text", "assistant: text".
  QStringList described() const {
    QStringList out;
    for (QWidget* widget : conversation()) {
      if (auto* question = qobject_cast<ClarifyQuestionWidget*>(widget)) {
        out << "question: " + question->question_label()->text();
      } else if (auto* final_card = qobject_cast<FinalPromptWidget*>(widget)) {
        out << "final: " + final_card->prompt_text();
      } else if (auto* card = qobject_cast<MessageWidget*>(widget)) {
        if (card->is_loading()) {
          out << "loading";
        } else if (card->is_error()) {
          out << "error: " + card->content();
        } else if (card->role() == "user") {
          out << (card->message_id().isEmpty() ? "answer: " : "stored user: ") + card->content();
        } else if (card->header_label() && card->header_label()->text().endsWith(
                                               QString::fromUtf8(DUVIZIRER_RECAP_LABEL))) {
          out << "recap: " + card->content();
        } else {
          out << "assistant: " + card->content();
        }
      }
    }
    return out;
  }

  ClarifyQuestionWidget* question_card() const {
    const QList<QWidget*> cards = runtime();
    return cards.isEmpty() ? nullptr : qobject_cast<ClarifyQuestionWidget*>(cards.last());
  }
  FinalPromptWidget* final_card() const {
    const QList<QWidget*> cards = runtime();
    return cards.isEmpty() ? nullptr : qobject_cast<FinalPromptWidget*>(cards.last());
  }

  // The answers the window sent with the n-th /clarify call, as "question=answer" texts.
  QStringList sent_answers(std::size_t n) const {
    QStringList out;
    const auto calls = backend->exchanges("/clarify");
    if (n >= calls.size()) return {"<no call " + QString::number(n) + ">"};
    for (const QJsonValue& entry : calls[n].request.value("answers").toArray()) {
      const QJsonObject answer = entry.toObject();
      out << answer.value("question").toString() + "=" + answer.value("answer").toString();
    }
    return out;
  }

  double balance() { return store->user(user_id)->credits; }

  // What the backend charges for one step answered with the fake's default token counts.
  double step_price() const {
    const Usage usage;
    return backend::calculate_credits(backend_settings(), "gpt-5.4-mini",
                                      {{"input_tokens", usage.input_tokens},
                                       {"output_tokens", usage.output_tokens},
                                       {"total_tokens", usage.input_tokens + usage.output_tokens}});
  }

  QStringList stored_contents(const QString& chat_id) {
    QStringList out;
    for (const MessageRow& row : store->messages(chat_id)) out << row.role + ":" + row.content;
    return out;
  }

  FakeUpstream fake;
  QTemporaryDir dir;
  std::unique_ptr<Database> store;
  qint64 user_id = 0;
  std::unique_ptr<RecordingBackend> backend;
  std::unique_ptr<PelloraMainWindow> window;
};

}  // namespace pellora::client::testing
