// A duvizircation session beside a running answer: "Regenerate" on a stored card above the
// session streams while the session waits. A final prompt sent meanwhile is answered as soon as
// that stream ends, however it ends; going back and restarting wait for it, and every ending
// leaves the session with a card to act on, or closed with the composer back.
#include <QTest>
#include <chrono>

#include "client/ui/cards/interrupted_note.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/duvizircation_fixture.h"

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

  // A new session in the open chat at its second question, which offers "← Previous question".
  void session_at_second_question() {
    fake.push(Reply::output_text(question_step("dates", "Which dates?")));
    fake.push(Reply::output_text(question_step("budget", "What budget?")));
    clarify(REQUEST);
    ASSERT_TRUE(wait_idle());
    answer("In May");
    ASSERT_NE(question_card(), nullptr) << described().join(" | ").toStdString();
    ASSERT_NE(question_card()->back_button(), nullptr);
  }

  // Regenerates the stored answer with `script`, and waits until the backend has the request
  // (and, when the script has deltas, until its first text has arrived).
  void start_regeneration(StreamScript script) {
    const std::size_t before = fake.request_count();
    const bool has_text = !script.deltas.empty();
    fake.push(Reply::stream(std::move(script)));
    ASSERT_NE(stored_answer(), nullptr);
    stored_answer()->regenerate_button()->click();
    ASSERT_TRUE(test_seam(window).busy());
    ASSERT_TRUE(fake.wait_for_requests(before + 1));
    if (has_text) {
      ASSERT_TRUE(wait_until([&] { return !test_seam(window).stream_text().isEmpty(); }));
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
      {"regeneration failed", End::failed, "New answer"},  // what arrived, kept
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
    EXPECT_FALSE(test_seam(window).duvizircation_active());
    EXPECT_TRUE(test_seam(window).composer_frame()->isVisible());
    EXPECT_TRUE(test_seam(window).stop_button()->isVisible());
    EXPECT_TRUE(test_seam(window).busy());
    EXPECT_EQ(stored_contents(chat_id).last(), "user:" + prompt);

    const std::string reply = "Answer " + std::to_string(round);
    fake.push(Reply::stream({.deltas = {reply}}));
    if (c.end == End::stopped) test_seam(window).stop_button()->click();
    fake.release_stalls();
    ASSERT_TRUE(wait_idle());

    const QStringList stored = stored_contents(chat_id);
    ASSERT_GE(stored.size(), 2);
    EXPECT_EQ(stored.mid(stored.size() - 2),
              QStringList({"user:" + prompt, "assistant:" + QString::fromStdString(reply)}));
    EXPECT_EQ(stored[1], QStringLiteral("assistant:") + c.regenerated);
    EXPECT_EQ(described().last(), "assistant: " + QString::fromStdString(reply));
    if (c.end == End::failed) {
      // The failed regeneration keeps what arrived, marked, with the note's Retry on its card.
      EXPECT_FALSE(interruption_of(store->messages(chat_id)[1]).isEmpty());
      const QList<MessageWidget*> shown = message_cards(*window);
      ASSERT_GE(shown.size(), 2);
      shown[1]->ensure_built();
      EXPECT_EQ(shown[1]->findChildren<InterruptedNote*>().size(), 1);
    }
    // The answer's request held the whole chat, the sent prompt last.
    const auto streams = backend->exchanges("/chat/stream");
    ASSERT_FALSE(streams.empty());
    const QJsonArray history = streams.back().request.value("messages").toArray();
    ASSERT_FALSE(history.isEmpty());
    EXPECT_EQ(history.last().toObject().value("content").toString(), prompt);
    EXPECT_EQ(history.size(), stored.size() - 1);
    EXPECT_FALSE(test_seam(window).busy());
    EXPECT_TRUE(test_seam(window).send_button()->isEnabled());
  }
}

TEST_F(SessionBesideAnswerTest, BackAndRestartWaitForARegenerationAndEveryEndLeavesAWayOn) {
  enum class End { done, stopped_with_text, stopped_blank, failed };
  struct Case {
    const char* name;
    bool at_final;
    End end;
    bool session_stays;  // false: the regeneration is stored, the chat reloads, the session closes
  };
  const Case cases[] = {
      {"done, at a question", false, End::done, false},
      {"stopped after text, at the final prompt", true, End::stopped_with_text, false},
      {"stopped before text, at the final prompt", true, End::stopped_blank, true},
      {"failed, at a question", false, End::failed, true},
  };
  open_chat();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->load_chat(chat_id);
    if (c.at_final) {
      session_at_final_prompt("The prompt.");
    } else {
      session_at_second_question();
    }
    const QList<QWidget*> cards = runtime();
    const QPointer<QWidget> live = cards.last();
    const std::size_t steps = backend->count("/clarify");
    StreamScript script;
    if (c.end == End::stopped_blank) {
      script.end = StreamEnd::stall;
    } else {
      script.deltas = {"New ", "answer"};
      script.hold_after_deltas = 1;
      if (c.end == End::failed) script.end = StreamEnd::error_event;
    }
    start_regeneration(std::move(script));

    // Like the composer's buttons: shown disabled, and ignored when asked all the same.
    QList<QPushButton*> waiting;
    if (auto* question = qobject_cast<ClarifyQuestionWidget*>(live.data())) {
      waiting = {question->back_button(), question->restart_button(), question->submit_button()};
    } else if (auto* final_prompt = qobject_cast<FinalPromptWidget*>(live.data())) {
      waiting = {final_prompt->back_button(), final_prompt->restart_button()};
    }
    ASSERT_FALSE(waiting.isEmpty());
    for (QPushButton* button : waiting)
      EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    DialogSeam::answer_question(true);
    DialogSeam::answer_question(true);
    for (QPushButton* button : waiting) button->click();
    if (auto* question = qobject_cast<ClarifyQuestionWidget*>(live.data())) {
      emit question->back_requested();
      emit question->restart_requested();
    } else if (auto* final_prompt = qobject_cast<FinalPromptWidget*>(live.data())) {
      emit final_prompt->back_requested();
      emit final_prompt->restart_requested();
    }
    settle();
    EXPECT_EQ(runtime(), cards);
    EXPECT_EQ(backend->count("/clarify"), steps);

    // The session card has no Stop to offer; Stop is what the composer's button would do.
    if (c.end == End::stopped_with_text || c.end == End::stopped_blank) window->stop_stream();
    fake.release_stalls();
    ASSERT_TRUE(wait_idle());

    EXPECT_EQ(backend->count("/clarify"), steps);
    if (c.session_stays) {
      EXPECT_TRUE(test_seam(window).duvizircation_active());
      EXPECT_FALSE(test_seam(window).composer_frame()->isVisible());
      ASSERT_TRUE(live);
      EXPECT_EQ(runtime(), cards) << described().join(" | ").toStdString();
      for (QPushButton* button : waiting) EXPECT_TRUE(button->isEnabled());
      if (c.end == End::failed) {
        // What arrived is kept as the regenerated answer's newest variant, with its note.
        const auto stored = store->messages(chat_id);
        ASSERT_GE(stored.size(), 2u);
        EXPECT_EQ(stored[1].content, "New answer");
        EXPECT_FALSE(interruption_of(stored[1]).isEmpty());
        const QList<MessageWidget*> shown = message_cards(*window);
        ASSERT_GE(shown.size(), 2);
        shown[1]->ensure_built();
        ASSERT_EQ(shown[1]->findChildren<InterruptedNote*>().size(), 1);
        EXPECT_TRUE(shown[1]->findChildren<InterruptedNote*>()[0]->retry_button());
      }
      // And the way back works now, without asking the backend.
      waiting.first()->click();
      ASSERT_NE(question_card(), nullptr) << described().join(" | ").toStdString();
      EXPECT_EQ(question_card()->question_label()->text(), "Which dates?");
    } else {
      EXPECT_FALSE(test_seam(window).duvizircation_active());
      EXPECT_TRUE(test_seam(window).composer_frame()->isVisible());
      EXPECT_TRUE(runtime().isEmpty());
      EXPECT_TRUE(test_seam(window).clarify_button()->isEnabled());
    }
    DialogSeam::clear();
  }
}

}  // namespace
}  // namespace pellora::client::testing
