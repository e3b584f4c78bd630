// An answer the local store could not keep stays on screen with a note, "Save again" and Copy.
// Save again retries the store: on success the card becomes a normal stored answer and the note
// goes; the answer is charged once, whether the charge went through at "done" or had to wait for
// the store. It survives a chat switch, and the next message of its chat stores it first.
// Real store (made to refuse by a trigger, or by a file-size limit as on a full disk), real
// backend, the fake Responses API, real widgets offscreen.
#include <sys/resource.h>

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <cmath>
#include <csignal>

#include "client/core/request_workers.h"
#include "client/ui/cards/interrupted_note.h"
#include "client/ui/cards/unsaved_note.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

constexpr char REFUSE_ANSWERS[] =
    "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
    "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;";
// The balance cannot be written either: the charge waits for the answer.
constexpr char REFUSE_ANSWERS_AND_CHARGE[] =
    "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
    "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"
    "CREATE TRIGGER refuse_charge BEFORE UPDATE ON users "
    "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;";
constexpr char REFUSE_UPDATES[] =
    "CREATE TRIGGER refuse BEFORE UPDATE ON messages "
    "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;";

class UnsavedAnswerTest : public StreamingTest {
 protected:
  void refuse(const char* sql) { exec_sql(dir.filePath("pellora.db"), sql); }
  void allow() {
    exec_sql(dir.filePath("pellora.db"),
             "DROP TRIGGER IF EXISTS refuse; DROP TRIGGER IF EXISTS refuse_charge;");
  }

  // The notes of unsaved answers in the conversation, top to bottom.
  QList<UnsavedNote*> notes() const {
    QList<UnsavedNote*> out;
    for (MessageWidget* card : cards()) out += card->findChildren<UnsavedNote*>();
    return out;
  }
};

TEST_F(UnsavedAnswerTest, SaveAgainStoresTheAnswerAndChargesItOnce) {
  struct Case {
    const char* name;
    bool regenerate;
    bool interrupted;
    const char* refusal;
    bool charge_refused;
  };
  const Case cases[] = {
      {"new answer", false, false, REFUSE_ANSWERS, false},
      {"new variant", true, false, REFUSE_UPDATES, false},
      {"interrupted answer", false, true, REFUSE_ANSWERS, false},
      {"new answer and its charge", false, false, REFUSE_ANSWERS_AND_CHARGE, true},
  };
  open_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString chat_id = chat_with({"Question", "First answer"});
    window->load_chat(chat_id);
    settle();
    const double before = balance();
    DialogSeam::clear();
    StreamScript script{.deltas = {"Kept ", "on **screen**"}};
    if (c.interrupted) script.end = StreamEnd::close_mid_event;
    fake.push(Reply::stream(script));
    refuse(c.refusal);
    if (c.regenerate) {
      window->regenerate_message(store->messages(chat_id)[1].id);
    } else {
      send("Follow-up");
    }
    QSignalSpy done(test_seam(window).current_stream().data(), &StreamRequestThread::completed);
    ASSERT_TRUE(wait_idle());
    const double credits =
        done.isEmpty() ? 0.0 : done[0][0].toJsonObject().value("credits_used").toDouble();
    EXPECT_EQ(credits > 0, !c.interrupted);
    // Charged at "done", as the backend did; else with the answer, once it is stored.
    EXPECT_DOUBLE_EQ(balance(), c.charge_refused ? before : before - credits);
    // One warning, even when the charge was refused too.
    EXPECT_EQ(DialogSeam::count(DialogKind::Warning), 1);

    // On screen: the text, the note, Save again and Copy.
    ASSERT_EQ(notes().size(), 1);
    UnsavedNote* note = notes()[0];
    EXPECT_TRUE(note->label()->text().startsWith("This answer is not saved.\n"))
        << note->label()->text().toStdString();
    EXPECT_TRUE(note->save_button()->isVisible());
    EXPECT_TRUE(note->copy_button()->isVisible());
    note->copy_button()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Kept on **screen**");

    // Still refused: the note stays, and says so again.
    const int warnings = DialogSeam::count(DialogKind::Warning);
    note->save_button()->click();
    settle();
    EXPECT_EQ(DialogSeam::count(DialogKind::Warning), warnings + 1);
    ASSERT_EQ(notes().size(), 1);

    allow();
    notes()[0]->save_button()->click();
    settle();
    EXPECT_TRUE(notes().isEmpty());
    const std::vector<MessageRow> rows = store->messages(chat_id);
    const MessageRow& answer = c.regenerate ? rows[1] : rows.back();
    EXPECT_EQ(answer.role, "assistant");
    EXPECT_EQ(answer.content, "Kept on **screen**");
    EXPECT_EQ(answer.variants.size(), c.regenerate ? 2 : 1);
    EXPECT_EQ(rows.size(), c.regenerate ? 2u : 4u);
    // The card is the stored answer now, with its own Copy and Regenerate.
    MessageWidget* shown = nullptr;
    for (MessageWidget* card : cards()) {
      if (card->message_id() == answer.id) shown = card;
    }
    ASSERT_NE(shown, nullptr);
    shown->ensure_built();
    EXPECT_NE(shown->copy_button(), nullptr);
    EXPECT_NE(shown->regenerate_button(), nullptr);
    EXPECT_EQ(shown->findChildren<InterruptedNote*>().size(), c.interrupted ? 1 : 0);
    for (MessageWidget* card : cards()) {
      EXPECT_FALSE(card->message_id().isEmpty() && card->content() == "Kept on **screen**")
          << "the unsaved stand-in is still shown";
    }
    EXPECT_DOUBLE_EQ(balance(), before - credits);  // not charged a second time
  }
}

TEST_F(UnsavedAnswerTest, AnUnsavedAnswerOutlivesAChatSwitchAndGoesInBeforeTheNextMessage) {
  open_window();
  const QString other = chat_with({"Elsewhere", "Other answer"}, "Other");
  const QString chat_id = chat_with({"Question", "First answer"});
  window->load_chat(chat_id);
  settle();
  fake.push(Reply::stream({.deltas = {"Not lost"}}));
  refuse(REFUSE_ANSWERS);
  send("Follow-up");
  ASSERT_TRUE(wait_idle());
  allow();
  ASSERT_EQ(notes().size(), 1);

  // A new theme keeps the card and its note, in the new colours.
  QMap<QString, QString> values = test_seam(window).settings();
  values["theme"] = values.value("theme") == "light" ? "dark" : "light";
  test_seam(window)._save_settings(values);
  settle();
  ASSERT_EQ(notes().size(), 1);
  EXPECT_TRUE(
      notes()[0]->label()->styleSheet().contains(palette_for_theme(values["theme"])["danger"]));

  window->load_chat(other);
  settle();
  EXPECT_TRUE(notes().isEmpty());
  window->load_chat(chat_id);
  settle();
  ASSERT_EQ(notes().size(), 1);
  EXPECT_EQ(cards().last()->content(), "Not lost");

  // The next question stores it first, so the chat keeps its order and the model sees it.
  fake.push(Reply::stream({.deltas = {"Second"}}));
  send("Next");
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(notes().isEmpty());
  EXPECT_EQ(stored_contents(chat_id),
            (QStringList{"user:Question", "assistant:First answer", "user:Follow-up",
                         "assistant:Not lost", "user:Next", "assistant:Second"}));
  EXPECT_NE(upstream_request(1).find("Not lost"), std::string::npos);
  QStringList shown;
  for (MessageWidget* card : cards()) shown << card->content();
  EXPECT_EQ(shown,
            (QStringList{"Question", "First answer", "Follow-up", "Not lost", "Next", "Second"}));
}

TEST_F(UnsavedAnswerTest, EditingAnEarlierMessageDropsTheAnswersAfterIt) {
  open_window();
  const QString chat_id = chat_with({"Question", "First answer"});
  window->load_chat(chat_id);
  settle();
  fake.push(Reply::stream({.deltas = {"Follows the question"}}));
  refuse(REFUSE_ANSWERS);
  send("Follow-up");
  ASSERT_TRUE(wait_idle());
  allow();
  ASSERT_EQ(notes().size(), 1);

  // The edit removes everything after the first question; the unsaved answer goes with it.
  fake.push(Reply::stream({.deltas = {"Answer to the edit"}}));
  DialogSeam::answer_multiline_text("Question, edited");
  window->edit_message(store->messages(chat_id)[0].id);
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(notes().isEmpty());
  EXPECT_EQ(stored_contents(chat_id),
            (QStringList{"user:Question, edited", "assistant:Answer to the edit"}));
  window->load_chat(chat_with({"Other", "Other answer"}, "Other"));
  window->load_chat(chat_id);
  settle();
  EXPECT_TRUE(notes().isEmpty());
}

// A full disk for real: after the question is stored, no file may grow past its size plus a
// little, and the answer is far larger.
TEST_F(UnsavedAnswerTest, OnAFullDiskTheAnswerWaitsAndIsChargedOnceWhenSaved) {
  open_window();
  const QString chat_id = chat_with({"Question", "First answer"});
  window->load_chat(chat_id);
  settle();
  const double before = balance();
  const QString big = "Long answer. " + QString("words ").repeated(100000);
  fake.push(Reply::stream(
      {.deltas = {"Long answer. ", big.mid(13).toStdString()}, .hold_after_deltas = 1}));
  send("Follow-up");
  // Held after its first piece: the question is stored and the answer has begun.
  ASSERT_TRUE(wait_until([&] { return cards().last()->content() == "Long answer. "; }));
  QSignalSpy done(test_seam(window).current_stream().data(), &StreamRequestThread::completed);

  qint64 largest = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    largest = std::max(largest, QFileInfo(dir.filePath(QString("pellora.db") + suffix)).size());
  }
  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = static_cast<rlim_t>(largest + 8192);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  fake.release_stalls();
  const bool idle = wait_idle(30000);
  setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(idle);
  ASSERT_EQ(done.size(), 1);
  const double credits = done[0][0].toJsonObject().value("credits_used").toDouble();
  ASSERT_GT(credits, 0.0);

  EXPECT_EQ(stored_contents(chat_id),
            (QStringList{"user:Question", "assistant:First answer", "user:Follow-up"}));
  ASSERT_EQ(notes().size(), 1);
  EXPECT_EQ(cards().last()->content(), big);
  // Charged at "done" when the balance could still be written, else with the answer; never
  // lost and never twice.
  const double charged_now = before - balance();
  EXPECT_TRUE(std::abs(charged_now) < 1e-9 || std::abs(charged_now - credits) < 1e-9)
      << charged_now;

  notes()[0]->save_button()->click();
  settle();
  EXPECT_TRUE(notes().isEmpty());
  EXPECT_EQ(store->messages(chat_id).back().content, big);
  EXPECT_DOUBLE_EQ(balance(), before - credits);
  EXPECT_EQ(test_seam(window).credit_label()->text(), format_credits(balance()) + " Credits");
}

}  // namespace
}  // namespace pellora::client::testing
