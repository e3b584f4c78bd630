// About you and answer instructions in the real window, through a real backend and the fake
// Responses API: what /clarify, /chat/stream and the upstream receive with and without them,
// "Remember this" on a session's cards, and a chat's own "Answer instructions…".
#include <QApplication>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <functional>

#include "backend/api/chat_stream.h"
#include "backend/interviewer/duvizirer.h"
#include "client/core/user_texts.h"
#include "client/ui/dialogs/settings_dialog.h"
#include "tests/client_ui/window/duvizircation_fixture.h"

// GoogleTest finds PrintTo through argument-dependent lookup, and QString lives in the global
// namespace, so this overload has to stay outside the pellora namespaces. Moved inside them, it
// would no longer be picked and failed comparisons would lose the readable quoted text.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace pellora::client::testing {
namespace {

// Each test saves texts or canned dialog answers, acts through the window, and then compares what
// was recorded along the way: the backend's exchanges, the requests the fake got, the DialogSeam
// records and the values in the store.
class UserTextsWindowTest : public DuvizircationTest {
 protected:
  // Store keys carry the account: with user id 7 the key is "user:7:" followed by ABOUT_YOU_KEY.
  // The constant is appended after arg() has run, so it takes no part in the substitution.
  QString about_key() const { return QStringLiteral("user:%1:").arg(user_id) + ABOUT_YOU_KEY; }
  QString style_key() const { return QStringLiteral("user:%1:").arg(user_id) + ANSWER_STYLE_KEY; }

  // Saves both texts the way the settings dialog hands them on.
  void save_texts(const QString& about, const QString& style) {
    // Starting from the window's current values hands every other setting back unchanged; only the
    // two texts differ in the map that is saved.
    QMap<QString, QString> values = test_seam(window).settings();
    values["about_you"] = about;
    values["answer_style"] = style;
    test_seam(window)._save_settings(values);
    wait_idle();
  }

  // Runs a session to its first answered question ("budget": "900 EUR").
  void answer_first_question() {
    // Both replies are queued before anything is asked. The first /clarify uses up the question,
    // and the second, sent once the answer is submitted, gets the final step. A test that queues
    // replies of its own must do so after this helper, or the order shifts.
    fake.push(Reply::output_text(question_step("budget", "What is your budget?")));
    fake.push(Reply::output_text(final_step("Recommend a laptop under 900 EUR.")));
    clarify("Help me choose a laptop.");
    // A failing ASSERT returns from this helper only, which is also why it has to return void; the
    // calling test runs on and meets the missing card in its own checks.
    ASSERT_TRUE(wait_idle());
    ASSERT_NE(question_card(), nullptr);
    question_card()->answer_field()->setText("900 EUR");
    question_card()->submit_button()->click();
    ASSERT_TRUE(wait_idle());
  }

  // The "Remember this" buttons in the conversation, top to bottom.
  QList<QPushButton*> remember_buttons() const {
    QList<QPushButton*> out;
    // The order of conversation() gives the order of the result, so first() and last() in the
    // tests mean the topmost and the lowest button. Buttons are recognised by caption alone, at
    // any depth inside a widget.
    for (QWidget* widget : conversation()) {
      for (QPushButton* button : widget->findChildren<QPushButton*>()) {
        if (button->text() == REMEMBER_BUTTON_TEXT) out.append(button);
      }
    }
    return out;
  }

  // Opens the settings through the sidebar button and hands the modal dialog to `drive`,
  // which must close it.
  bool through_dialog(const std::function<void(SettingsDialog&)>& drive) {
    bool seen = false;
    // The timer is queued before the click because the click does not return while the modal
    // dialog is open; the callback then runs inside the dialog's own event loop. If it were queued
    // after the click, nothing would close the dialog. The captured references stay valid because
    // settle() runs before this function ends.
    QTimer::singleShot(0, window.get(), [&] {
      if (auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget())) {
        seen = true;
        drive(*dialog);
      }
    });
    test_seam(window).settings_button()->click();
    settle();
    // False means that no SettingsDialog was the active modal widget when the timer fired, so
    // `drive` never ran and none of its checks counted.
    return seen;
  }

  // The request's "input" is a string that itself holds JSON, hence the second parse. An index
  // past the last request makes at() throw, which fails the test.
  nlohmann::json upstream_turn_state(std::size_t index) const {
    return nlohmann::json::parse(fake.requests().at(index)["input"].get<std::string>());
  }
};

TEST_F(UserTextsWindowTest, WithoutTextsTheRequestsAreWhatTheyWere) {
  open_window();
  answer_first_question();
  const auto calls = backend->exchanges("/clarify");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    // QJsonObject returns its keys sorted, so the expected list is alphabetical. Comparing the
    // whole list also catches an optional key that was sent empty instead of being left out.
    EXPECT_EQ(call.request.keys(),
              QStringList({"answers", "force_more", "model", "original_question"}));
  }
  ASSERT_EQ(fake.request_count(), 2u);
  // Equality rather than a search: without a text about the user, nothing may be appended to the
  // interviewer's instructions.
  EXPECT_EQ(fake.requests()[0]["instructions"], std::string(backend::DUVIZIRER_INSTRUCTIONS));
  EXPECT_FALSE(upstream_turn_state(0).contains("known_about_the_user"));

  fake.push(Reply::stream({.deltas = {"ok"}}));
  final_card()->send_button()->click();
  // An idle window alone would not prove that the request went out, so the recorded call is
  // awaited first and the end of the answer after it.
  ASSERT_TRUE(wait_until([&] { return backend->count("/chat/stream") == 1; }));
  ASSERT_TRUE(wait_idle());
  const QJsonObject body = backend->exchanges("/chat/stream")[0].request;
  EXPECT_FALSE(body.contains("about_user"));
  EXPECT_FALSE(body.contains("answer_style"));
  // The expected text is built from the response length the request really carried, so this check
  // does not depend on which length is the default.
  EXPECT_EQ(fake.requests().back()["instructions"],
            backend::chat_instructions(body.value("response_length").toString().toStdString()));
}

TEST_F(UserTextsWindowTest, SavedTextsReachTheInterviewAndTheAnswer) {
  open_window();
  // The spaces at both ends must be trimmed away, while the line break and the non-ASCII character
  // inside have to survive every hop to the upstream.
  save_texts(QString::fromUtf8("  Teacher in Oslo ✓\nmetric units  "), "Short, in Norwegian.");
  EXPECT_EQ(store->setting(about_key()), QString::fromUtf8("Teacher in Oslo ✓\nmetric units"));
  EXPECT_EQ(store->setting(style_key()), "Short, in Norwegian.");

  answer_first_question();
  const auto calls = backend->exchanges("/clarify");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.value("about_user").toString(),
            QString::fromUtf8("Teacher in Oslo ✓\nmetric units"));
  // Only what the interview needs: the answer instructions stay out of it.
  EXPECT_FALSE(calls[0].request.contains("answer_style"));
  // The escapes are the UTF-8 bytes of the check mark, because this side compares a std::string
  // from the JSON and not a QString.
  EXPECT_EQ(upstream_turn_state(0)["known_about_the_user"],
            "Teacher in Oslo \xE2\x9C\x93\nmetric units");
  EXPECT_EQ(fake.requests()[0]["instructions"], std::string(backend::DUVIZIRER_INSTRUCTIONS) +
                                                    "\n\n" +
                                                    backend::KNOWN_ABOUT_THE_USER_INSTRUCTION);

  fake.push(Reply::stream({.deltas = {"ok"}}));
  final_card()->send_button()->click();
  ASSERT_TRUE(wait_until([&] { return backend->count("/chat/stream") == 1; }));
  ASSERT_TRUE(wait_idle());
  // The chat instructions hold other guidance too, so each text is searched for together with the
  // heading that introduces it.
  const std::string instructions = fake.requests().back()["instructions"].get<std::string>();
  EXPECT_NE(instructions.find("About the user:\nTeacher in Oslo \xE2\x9C\x93\nmetric units"),
            std::string::npos)
      << instructions;
  EXPECT_NE(instructions.find("The user asks that answers be:\nShort, in Norwegian."),
            std::string::npos)
      << instructions;

  // The next window reads them back.
  window.reset();
  // The old window is destroyed before the new one opens, so the value has to come from what was
  // saved and not from the first window's memory.
  open_window();
  EXPECT_EQ(test_seam(window).settings().value("answer_style"), "Short, in Norwegian.");
}

TEST_F(UserTextsWindowTest, RememberAddsTheLineAndRefusesPastTheBound) {
  open_window();
  save_texts("Teacher", "");
  answer_first_question();
  // These pointers serve for the two presses below; after each later save the buttons are looked
  // up afresh.
  const QList<QPushButton*> buttons = remember_buttons();
  // The recap card and the answer card of the one answered question.
  ASSERT_EQ(buttons.size(), 2);
  buttons.last()->click();
  EXPECT_EQ(store->setting(about_key()), "Teacher\nbudget: 900 EUR");
  // Store and window must agree. A stale copy here would wipe out the remembered line at the next
  // save that starts from settings(), as save_texts does.
  EXPECT_EQ(test_seam(window).settings().value("about_you"), "Teacher\nbudget: 900 EUR");
  const DialogRecord added = DialogSeam::last(DialogKind::Information);
  EXPECT_EQ(added.title, "Remember this");
  EXPECT_EQ(added.text, "Added to About you:\nbudget: 900 EUR");

  // Pressed again (here on the recap card): nothing twice.
  buttons.first()->click();
  EXPECT_EQ(store->setting(about_key()), "Teacher\nbudget: 900 EUR");
  EXPECT_EQ(DialogSeam::last(DialogKind::Information).text,
            "Already in About you:\nbudget: 900 EUR");

  // One character short of room: told, and nothing is cut or added.
  const QString nearly_full(MAX_USER_TEXT_LENGTH - 16, QChar('x'));
  save_texts(nearly_full, "");
  // "budget: 900 EUR" is 15 characters and the joining line break is one more, so a text of 2,000
  // - 16 = 1,984 leaves exactly enough room. This guards the arithmetic should the line or the
  // bound change.
  ASSERT_EQ(QString("budget: 900 EUR").size() + 1 + nearly_full.size(), MAX_USER_TEXT_LENGTH);
  // 1,985 characters plus 16 would make 2,001, one over the bound.
  save_texts(nearly_full + "x", "");
  remember_buttons().last()->click();
  EXPECT_EQ(store->setting(about_key()), nearly_full + "x");
  EXPECT_EQ(DialogSeam::last(DialogKind::Warning).text,
            "About you can hold at most 2,000 characters, so this was not added. Make room in "
            "Settings first.");
  // Exactly at the bound fits.
  save_texts(nearly_full, "");
  remember_buttons().last()->click();
  EXPECT_EQ(store->setting(about_key()), nearly_full + "\nbudget: 900 EUR");
}

TEST_F(UserTextsWindowTest, AChatsOwnInstructionsReplaceTheAccountsForThatChat) {
  open_window();
  save_texts("", "Short.");
  const QString own = store->create_chat(user_id, "gpt-5.4-mini", false);
  // The control: this chat never gets instructions of its own, so it must keep following the
  // account's.
  const QString plain = store->create_chat(user_id, "gpt-5.4-mini", false);

  // The answer has to be in place before the menu action, which asks for the text and acts on it
  // in the same call.
  DialogSeam::answer_multiline_text(QString::fromUtf8("  Long, with a table ✓  "));
  test_seam(window)._chat_menu_action(own, PelloraMainWindow::ChatMenuChoice::AnswerInstructions);
  EXPECT_EQ(store->chat(own)->answer_style, QString::fromUtf8("Long, with a table ✓"));
  const DialogRecord asked = DialogSeam::last(DialogKind::MultiLineText);
  EXPECT_EQ(asked.title, "Answer instructions");
  // The dialog starts with the chat's own text, which is empty here even though the account has
  // "Short."; the second time it opens, below, it shows the stored one.
  EXPECT_EQ(asked.value, QString());

  // Past the bound: refused whole, the chat keeps what it had.
  DialogSeam::answer_multiline_text(QString(MAX_USER_TEXT_LENGTH + 1, QChar('y')));
  test_seam(window)._chat_menu_action(own, PelloraMainWindow::ChatMenuChoice::AnswerInstructions);
  EXPECT_EQ(store->chat(own)->answer_style, QString::fromUtf8("Long, with a table ✓"));
  EXPECT_EQ(DialogSeam::last(DialogKind::MultiLineText).value,
            QString::fromUtf8("Long, with a table ✓"));
  EXPECT_EQ(DialogSeam::last(DialogKind::Warning).text,
            "Answer instructions can hold at most 2,000 characters. Nothing was changed.");

  const struct {
    QString chat;
    QString expected;
  } cases[] = {{own, QString::fromUtf8("Long, with a table ✓")}, {plain, "Short."}};
  for (const auto& c : cases) {
    window->load_chat(c.chat);
    settle();
    fake.push(Reply::stream({.deltas = {"ok"}}));
    // Both rounds use the same backend, so the wait is for one call more than before: from 0 to 1
    // for the first chat, from 1 to 2 for the second.
    const std::size_t before = backend->count("/chat/stream");
    test_seam(window).composer()->setPlainText("Hello");
    test_seam(window).send_button()->click();
    ASSERT_TRUE(wait_until([&] { return backend->count("/chat/stream") == before + 1; }));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(backend->exchanges("/chat/stream").back().request.value("answer_style").toString(),
              c.expected);
  }

  // Emptied, the account's hold again.
  DialogSeam::answer_multiline_text("   ");
  test_seam(window)._chat_menu_action(own, PelloraMainWindow::ChatMenuChoice::AnswerInstructions);
  // Blanks are trimmed to nothing. QString's comparison treats a null and an empty string as
  // equal, so either stored form passes.
  EXPECT_EQ(store->chat(own)->answer_style, QString());
}

TEST_F(UserTextsWindowTest, TheSettingsDialogShowsCountsAndRefusesPastTheBound) {
  open_window();
  save_texts(QString::fromUtf8("Nurse ✓"), "Plain.");
  // Set only by the last line of the callback, so it stays false if the dialog never opened or the
  // second save did not close it.
  bool checked = false;
  ASSERT_TRUE(through_dialog([&](SettingsDialog& dialog) {
    EXPECT_EQ(dialog.about_edit()->toPlainText(), QString::fromUtf8("Nurse ✓"));
    EXPECT_EQ(dialog.answer_style_edit()->toPlainText(), "Plain.");
    // Characters are counted, not bytes: "Nurse " is six and the check mark one, although it takes
    // three bytes in UTF-8.
    EXPECT_EQ(dialog.about_count_label()->text(), "7 / 2,000");
    dialog.answer_style_edit()->setPlainText(QString(MAX_USER_TEXT_LENGTH + 1, QChar('z')));
    EXPECT_EQ(dialog.answer_style_count_label()->text(), "2,001 / 2,000 (too long)");
    dialog.save_button()->click();
    // A refused save leaves the dialog open with its contents, which is what lets the steps below
    // correct the text and press Save again.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(DialogSeam::last(DialogKind::Warning).text,
              "How answers should be can hold at most 2,000 characters.");
    // Exactly 2,000 characters is still allowed; the bound itself belongs to the valid range.
    dialog.answer_style_edit()->setPlainText(QString(MAX_USER_TEXT_LENGTH, QChar('z')));
    dialog.about_edit()->setPlainText("Nurse in Lyon");
    dialog.save_button()->click();
    checked = !dialog.isVisible();
  }));
  EXPECT_TRUE(checked);
  EXPECT_EQ(store->setting(about_key()), "Nurse in Lyon");
  EXPECT_EQ(store->setting(style_key()), QString(MAX_USER_TEXT_LENGTH, QChar('z')));
}

}  // namespace
}  // namespace pellora::client::testing
