// A duvizircation session beside a running answer: "Regenerate" on a stored card above the
// session streams while the session waits. A final prompt sent meanwhile is answered as soon as
// that stream ends, however it ends.
#include <QTest>
#include <chrono>

#include "duvizircation_fixture.h"

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace pellora::client::testing {
namespace {

using namespace std::chrono_literals;

const QString REQUEST = QStringLiteral("Plan a weekend in Porto.");

// A chat with one answered question, opened, so its stored answer can be regenerated while a
// session runs below it.
class SessionBesideAnswerTest : public DuvizircationTest {
 protected:
  void SetUp() override {
    DuvizircationTest::SetUp();
    chat_id = store->create_chat(user_id, "gpt-5.4-mini", false);
    store->add_message(chat_id, "user", "Old question");
    store->add_message(chat_id, "assistant", "Old answer", "gpt-5.4-mini");
  }

  void open_chat() {
    open_window();
    window->load_chat(chat_id);
    settle();
  }

  MessageWidget* stored_answer() const {
    for (QWidget* widget : conversation()) {
      auto* card = qobject_cast<MessageWidget*>(widget);
      if (card && card->role() == "assistant" && !card->message_id().isEmpty()) return card;
    }
    return nullptr;
  }

  // Answers the live question card through its free-text field and waits for the next step.
  void answer(const QString& text) {
    ClarifyQuestionWidget* card = question_card();
    ASSERT_NE(card, nullptr) << described().join(" | ").toStdString();
    card->answer_field()->setText(text);
    card->submit_button()->click();
    ASSERT_TRUE(wait_idle());
  }

  // A new session in the open chat, answered up to its final prompt card.
  void session_at_final_prompt(const std::string& prompt) {
    fake.push(Reply::output_text(question_step("dates", "Which dates?")));
    fake.push(Reply::output_text(final_step(prompt)));
    clarify(REQUEST);
    ASSERT_TRUE(wait_idle());
    answer("In May");
    ASSERT_NE(final_card(), nullptr) << described().join(" | ").toStdString();
  }

  // Regenerates the stored answer with `script`, and waits until the backend has the request
  // (and, when the script has deltas, until its first text has arrived).
  void start_regeneration(StreamScript script) {
    const std::size_t before = fake.request_count();
    const bool has_text = !script.deltas.empty();
    fake.push(Reply::stream(std::move(script)));
    ASSERT_NE(stored_answer(), nullptr);
    stored_answer()->regenerate_button()->click();
    ASSERT_TRUE(window->busy);
    ASSERT_TRUE(fake.wait_for_requests(before + 1));
    if (has_text) {
      ASSERT_TRUE(wait_until([&] { return !window->stream_text.isEmpty(); }));
    }
  }

  QString chat_id;
};

TEST_F(SessionBesideAnswerTest, AFinalPromptSentDuringARegenerationIsAnsweredWhenItEnds) {
  enum class End { done, stopped, failed };
  struct Case {
    const char* name;
    End end;
    const char* regenerated;  // the regenerated answer's active text afterwards
  };
  const Case cases[] = {
      {"regeneration done", End::done, "New answer"},
      {"regeneration stopped", End::stopped, "New "},
      {"regeneration failed", End::failed, "New "},  // unchanged by the failure
  };
  open_chat();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const QString prompt = QStringLiteral("Prompt %1.").arg(round);
    session_at_final_prompt(prompt.toStdString());
    start_regeneration(
        {.deltas = {"New ", "answer"},
         .hold_after_deltas = 1,
         .end = c.end == End::failed ? StreamEnd::error_event : StreamEnd::completed});

    final_card()->send_button()->click();
    // Stored at once; the session closes and the composer is back, with Stop for the running
    // regeneration.
    EXPECT_FALSE(window->duvizircation_active);
    EXPECT_TRUE(window->composer_frame->isVisible());
    EXPECT_TRUE(window->stop_button->isVisible());
    EXPECT_TRUE(window->busy);
    EXPECT_EQ(stored_contents(chat_id).last(), "user:" + prompt);

    const std::string reply = "Answer " + std::to_string(round);
    fake.push(Reply::stream({.deltas = {reply}}));
    if (c.end == End::stopped) window->stop_button->click();
    fake.release_stalls();
    ASSERT_TRUE(wait_idle());

    const QStringList stored = stored_contents(chat_id);
    ASSERT_GE(stored.size(), 2);
    EXPECT_EQ(stored.mid(stored.size() - 2),
              QStringList({"user:" + prompt, "assistant:" + QString::fromStdString(reply)}));
    EXPECT_EQ(stored[1], QStringLiteral("assistant:") + c.regenerated);
    EXPECT_EQ(described().last(), "assistant: " + QString::fromStdString(reply));
    if (c.end == End::failed) {
      // The failed regeneration keeps its error card with Retry above the new answer.
      const QStringList shown = described();
      EXPECT_TRUE(shown[shown.size() - 2].startsWith("error: ")) << shown.join(" | ").toStdString();
    }
    // The answer's request held the whole chat, the sent prompt last.
    const auto streams = backend->exchanges("/chat/stream");
    ASSERT_FALSE(streams.empty());
    const QJsonArray history = streams.back().request.value("messages").toArray();
    ASSERT_FALSE(history.isEmpty());
    EXPECT_EQ(history.last().toObject().value("content").toString(), prompt);
    EXPECT_EQ(history.size(), stored.size() - 1);
    EXPECT_FALSE(window->busy);
    EXPECT_TRUE(window->send_button->isEnabled());
  }
}

}  // namespace
}  // namespace pellora::client::testing
