// A theme saved while an answer streams or a duvizirer step runs: once the exchange ends, the
// chat is drawn in the new colours and keeps what the exchange showed (a failed stream's error
// card and its Retry, the "(No text was returned.)" card, a step's error card); a theme saved
// while a session waits keeps the session, its cards and what was typed into them.
#include <QTest>

#include "client/ui/cards/interrupted_note.h"
#include "client/ui/style/theme.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/duvizircation_fixture.h"

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace pellora::client::testing {
namespace {

const QString QUESTION = QStringLiteral("Name three rivers.");
const QString REQUEST = QStringLiteral("Plan a weekend in Porto.");

class ThemeMidExchangeTest : public DuvizircationTest {
 protected:
  // Saves the settings with the other theme, as the settings dialog does; returns its palette.
  Palette save_other_theme() {
    QMap<QString, QString> values = test_seam(window).settings();
    values["theme"] = values.value("theme") == "light" ? "dark" : "light";
    test_seam(window)._save_settings(values);
    return palette_for_theme(values["theme"]);
  }

  // Types the question and presses "Send now".
  void send(const QString& text) {
    test_seam(window).composer()->setPlainText(text);
    test_seam(window).send_button()->click();
  }

  // Every message card in the conversation is drawn in `palette`.
  void expect_cards_in(const Palette& palette) {
    for (MessageWidget* card : message_cards(*window)) {
      EXPECT_EQ(card->theme(), palette) << card->content().toStdString();
    }
  }
};

TEST_F(ThemeMidExchangeTest, AFailedStreamKeepsItsErrorCardAndRetry) {
  open_window();
  // A failure before any text: the answer is held back a while, so the theme changes first.
  fake.push(Reply::stream({.deltas = {}, .end = StreamEnd::error_event})
                .after(std::chrono::milliseconds(400)));
  send(QUESTION);
  ASSERT_TRUE(test_seam(window).busy());
  const Palette palette = save_other_theme();
  ASSERT_TRUE(wait_idle());

  const QStringList shown = described();
  ASSERT_EQ(shown.size(), 2) << shown.join(" | ").toStdString();
  EXPECT_EQ(shown[0], "stored user: " + QUESTION);
  EXPECT_TRUE(shown[1].startsWith("error: ")) << shown[1].toStdString();
  expect_cards_in(palette);
  auto* error_card = qobject_cast<MessageWidget*>(conversation().last());
  ASSERT_NE(error_card, nullptr);
  EXPECT_EQ(error_card->browser()->styleSheet(),
            QStringLiteral("color:%1;").arg(palette["danger"]));
  ASSERT_NE(error_card->retry_button(), nullptr);

  // Its Retry still sends the same question again.
  fake.push(Reply::stream({.deltas = {"Douro, Tagus, Minho."}}));
  error_card->retry_button()->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(described(),
            QStringList({"stored user: " + QUESTION, "assistant: Douro, Tagus, Minho."}));
  EXPECT_EQ(stored_contents(*test_seam(window).current_chat_id()),
            QStringList({"user:" + QUESTION, "assistant:Douro, Tagus, Minho."}));
}

// A failure after text: the kept answer and its note's Retry come through the theme change.
TEST_F(ThemeMidExchangeTest, AFailedStreamAfterTextKeepsTheTextAndItsRetry) {
  open_window();
  fake.push(
      Reply::stream({.deltas = {"Half "}, .hold_after_deltas = 1, .end = StreamEnd::error_event}));
  send(QUESTION);
  ASSERT_TRUE(wait_until([&] { return !test_seam(window).stream_text().isEmpty(); }));
  const Palette palette = save_other_theme();
  fake.release_stalls();
  ASSERT_TRUE(wait_idle());

  const QStringList shown = described();
  ASSERT_EQ(shown.size(), 2) << shown.join(" | ").toStdString();
  EXPECT_EQ(shown[1], "assistant: Half ");
  expect_cards_in(palette);
  auto* kept = qobject_cast<MessageWidget*>(conversation().last());
  ASSERT_NE(kept, nullptr);
  const QList<InterruptedNote*> notes = kept->findChildren<InterruptedNote*>();
  ASSERT_EQ(notes.size(), 1);

  fake.push(Reply::stream({.deltas = {"Douro, Tagus, Minho."}}));
  notes[0]->retry_button()->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(described(),
            QStringList({"stored user: " + QUESTION, "assistant: Douro, Tagus, Minho."}));
  const auto rows = store->messages(*test_seam(window).current_chat_id());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].variants, (QStringList{"Half ", "Douro, Tagus, Minho."}));
}

TEST_F(ThemeMidExchangeTest, AnAnswerWithoutTextKeepsItsNoTextCard) {
  open_window();
  fake.push(Reply::stream({}));
  send(QUESTION);
  ASSERT_TRUE(test_seam(window).busy());
  const Palette palette = save_other_theme();
  ASSERT_TRUE(wait_idle());

  EXPECT_EQ(described(), QStringList({"stored user: " + QUESTION, "assistant: "}));
  auto* live = qobject_cast<MessageWidget*>(conversation().last());
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->browser()->toPlainText(), "(No text was returned.)");
  expect_cards_in(palette);
  EXPECT_EQ(stored_contents(*test_seam(window).current_chat_id()),
            QStringList({"user:" + QUESTION}));
}

TEST_F(ThemeMidExchangeTest, AFailedStepKeepsItsErrorCardAndRetry) {
  open_window();
  for (int i = 0; i < 3; ++i) fake.push(Reply::output_text("I would rather chat."));
  clarify(REQUEST);
  ASSERT_TRUE(test_seam(window).busy());
  const Palette palette = save_other_theme();
  ASSERT_TRUE(wait_idle());

  ASSERT_EQ(described().size(), 2) << described().join(" | ").toStdString();
  EXPECT_TRUE(described()[1].startsWith("error: Backend error 502: "));
  EXPECT_TRUE(test_seam(window).duvizircation_active());
  EXPECT_FALSE(test_seam(window).composer_frame()->isVisible());
  expect_cards_in(palette);
  auto* error_card = qobject_cast<MessageWidget*>(runtime().last());
  ASSERT_NE(error_card, nullptr);
  ASSERT_NE(error_card->retry_button(), nullptr);

  fake.push(Reply::output_text(question_step("dates", "Which dates?")));
  error_card->retry_button()->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "question: Which dates?"}));
  EXPECT_EQ(backend->count("/clarify"), 2u);
}

// Saved while nothing runs, with an earlier failure's error card between stored messages and a
// final prompt the user has edited: the chat is redrawn, the error card stays where it was, and
// the edited prompt is the one sent.
TEST_F(ThemeMidExchangeTest, AWaitingSessionKeepsItsCardsAndTheirText) {
  open_window();
  fake.push(Reply::error(500, "Upstream broke."));
  send(QUESTION);
  ASSERT_TRUE(wait_idle());
  fake.push(Reply::output_text(question_step("dates", "Which dates?")));
  fake.push(Reply::output_text(final_step("Plan two days in Porto in May.")));
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  ASSERT_NE(question_card(), nullptr);
  question_card()->answer_field()->setText("In May");
  question_card()->submit_button()->click();
  ASSERT_TRUE(wait_idle());
  ASSERT_NE(final_card(), nullptr);
  final_card()->editor()->setPlainText("Plan two quiet days in Porto in May.");
  const QStringList before = described();
  ASSERT_EQ(before.size(), 6) << before.join(" | ").toStdString();
  const QList<QWidget*> session = runtime();

  const Palette palette = save_other_theme();
  settle();
  EXPECT_EQ(
      described(),
      QStringList({before[0], before[1], before[2], "recap: **Clarifying question:** Which dates?",
                   "answer: In May", "final: Plan two quiet days in Porto in May."}));
  EXPECT_TRUE(before[1].startsWith("error: "));
  EXPECT_EQ(runtime(), session);
  EXPECT_TRUE(test_seam(window).duvizircation_active());
  EXPECT_FALSE(test_seam(window).composer_frame()->isVisible());
  expect_cards_in(palette);

  fake.push(Reply::stream({.deltas = {"Day one: Ribeira."}}));
  ASSERT_NE(final_card(), nullptr);
  final_card()->send_button()->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(
      stored_contents(*test_seam(window).current_chat_id()),
      QStringList({"user:" + QUESTION, "user:" + REQUEST,
                   "user:Plan two quiet days in Porto in May.", "assistant:Day one: Ribeira."}));
}

}  // namespace
}  // namespace pellora::client::testing
