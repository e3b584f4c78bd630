/*
 * Checks the cards of a clarifying session one at a time, without a main window or a backend. Most
 * tests build a card directly from its data, press its buttons and use signal spies to read what
 * it reports. The question card must turn its options into buttons or a text field and send
 * trimmed answers, and the final prompt card must hand over its edited text. The last test covers
 * the loading, error, answer and recap cards, which come from factory functions and are compared
 * by header, text and buttons.
 */
#include "client/ui/interview/clarify_widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QVBoxLayout>
#include <memory>
#include <vector>

#include "client/ui/cards/failure_details.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/style/theme.h"
#include "tests/client_ui/qt_test_app.h"

using namespace pellora::client;

namespace {

// An undefined `text` leaves the key out altogether, while a null one is written as a JSON null.
// The tests use both, since a card can be given either.
QJsonObject option(const QString& label, const QJsonValue& text) {
  QJsonObject object{{"label", label}};
  if (!text.isUndefined()) object["text"] = text;
  return object;
}

QStringList texts(const QList<QPushButton*>& buttons) {
  QStringList out;
  for (auto* button : buttons) out << button->text();
  return out;
}

// The ballot box and two spaces that stand before each choice on screen. They are not part of the
// answer that is sent.
const QString BOX = QStringLiteral("\u2610  ");

}  // namespace

// --- Question card ---------------------------------------------------------------------------

TEST(ClarifyQuestionCard, TitleQuestionAndReason) {
  struct Case {
    int number, maximum;
    QString reason;
    QString title;
  };
  const std::vector<Case> cases{
      {1, 10, "", QStringLiteral("Clarifying question 1 \u00B7 up to 10")},
      {3, 7, "Helps pick the tone.", QStringLiteral("Clarifying question 3 \u00B7 up to 7")},
  };
  for (const Case& c : cases) {
    ClarifyQuestionWidget card(DARK, "Who is <b>it</b> for?", {}, true, c.reason, false, c.number,
                               c.maximum);
    EXPECT_EQ(card.objectName(), "ClarifyCard");
    EXPECT_EQ(card.title_label()->text(), c.title);
    EXPECT_EQ(card.title_label()->styleSheet(),
              "font-weight:700;color:" + DARK.value("accent") + ";");
    EXPECT_EQ(card.question_label()->text(), "Who is <b>it</b> for?");
    // `text()` returns the raw string in any format, so this is the check that makes the `<b>` in
    // the question appear as typed instead of turning bold.
    EXPECT_EQ(card.question_label()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(card.question_label()->wordWrap());
    EXPECT_EQ(card.question_label()->styleSheet(), "font-size:13pt;font-weight:700;");
    // An empty reason creates no label at all, so callers have to expect null from
    // `reason_label()`.
    EXPECT_EQ(card.reason_label() != nullptr, !c.reason.isEmpty());
    if (card.reason_label() != nullptr) {
      EXPECT_EQ(card.reason_label()->text(), c.reason);
      EXPECT_EQ(card.reason_label()->objectName(), "Muted");
    }
  }
  // Leaves out the last two arguments, which must then stand for question 1 of up to 10.
  ClarifyQuestionWidget defaults(LIGHT, "Q", {}, true, "", false);
  EXPECT_EQ(defaults.title_label()->text(),
            QStringLiteral("Clarifying question 1 \u00B7 up to 10"));
}

TEST(ClarifyQuestionCard, ChoicesSendTheirTrimmedText) {
  // Only the first and the last of the seven entries may become buttons. Those between have a
  // blank, null, missing or numeric text, or are not an object at all.
  const QJsonArray options{
      option("A", "  Friends and family  "), option("B", "   "),          option("C", QJsonValue()),
      option("D", QJsonValue::Undefined),    QJsonValue("not an object"), option("E", 5),
      option("F", "R&D colleagues")};
  ClarifyQuestionWidget card(LIGHT, "Who?", options, false, "", false);
  // The ampersand is doubled on the button because Qt reads a single one as the mark of a shortcut
  // key. The list must also have both entries before they are indexed below.
  ASSERT_EQ(texts(card.choice_buttons()),
            (QStringList{BOX + "Friends and family", BOX + "R&&D colleagues"}));
  for (auto* button : card.choice_buttons()) EXPECT_EQ(button->objectName(), "ChoiceButton");

  QSignalSpy answered(&card, &ClarifyQuestionWidget::answered);
  card.choice_buttons()[0]->click();
  card.choice_buttons()[1]->click();
  // Both clicks are reported, so the card does not lock itself after the first answer.
  ASSERT_EQ(answered.count(), 2);
  EXPECT_EQ(answered.at(0).at(0).toString(), "Friends and family");  // never the label "A"
  EXPECT_EQ(answered.at(1).at(0).toString(), "R&D colleagues");      // doubled only on screen
}

TEST(ClarifyQuestionCard, FreeTextRowRules) {
  struct Case {
    const char* name;
    QJsonArray options;
    bool allows_custom;
    bool field;
  };
  const QJsonArray some{option("A", "One")};
  const QJsonArray only_blank{option("A", "  ")};
  // The field appears when custom answers are allowed or when the options array is empty. The
  // array's size decides, not the number of usable options.
  const std::vector<Case> cases{
      {"options_no_custom", some, false, false},
      {"options_and_custom", some, true, true},
      {"no_options_no_custom", {}, false, true},
      {"no_options_custom", {}, true, true},
      // Options that are all blank still count as options: no choice buttons, no field.
      {"blank_options_no_custom", only_blank, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClarifyQuestionWidget card(LIGHT, "Q", c.options, c.allows_custom, "", false);
    // The field and its Submit button come and go together, so code that finds one may use the
    // other.
    EXPECT_EQ(card.answer_field() != nullptr, c.field);
    EXPECT_EQ(card.submit_button() != nullptr, c.field);
    if (c.field) {
      EXPECT_EQ(card.answer_field()->placeholderText(), "Type your answer");
      EXPECT_EQ(card.submit_button()->text(), "Submit");
      EXPECT_EQ(card.submit_button()->objectName(), "PrimaryButton");
    }
  }
}

TEST(ClarifyQuestionCard, SubmitTrimsAndIgnoresBlank) {
  struct Case {
    QString typed;
    bool by_return;
    QStringList emitted;
  };
  // Enter and the button must follow the same rule: trim, then send only if something is left. The
  // last case shows that an ideographic space and a no-break space are trimmed too, while the
  // accented letter stays.
  const std::vector<Case> cases{
      {"  a weekend trip \t", false, {"a weekend trip"}},
      {"  a weekend trip \t", true, {"a weekend trip"}},
      {"", false, {}},
      {"   \t ", false, {}},
      {"   ", true, {}},
      {QStringLiteral("\u3000caf\u00E9\u00A0"), false, {QStringLiteral("caf\u00E9")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    ClarifyQuestionWidget card(LIGHT, "Q", {}, true, "", false);
    QSignalSpy answered(&card, &ClarifyQuestionWidget::answered);
    card.answer_field()->setText(c.typed);
    if (c.by_return) {
      QTest::keyClick(card.answer_field(), Qt::Key_Return);
    } else {
      card.submit_button()->click();
    }
    // Comparing whole lists checks the number of signals as well as their text; for blank input
    // the list has to be empty.
    QStringList got;
    for (const auto& args : answered) got << args.at(0).toString();
    EXPECT_EQ(got, c.emitted);
  }
}

TEST(ClarifyQuestionCard, FieldTakesFocusShortlyAfterBuilding) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* elsewhere = new QLineEdit(&window);
  layout->addWidget(elsewhere);
  window.show();
  window.activateWindow();
  // A widget gets keyboard focus only in an active window, so the focus checks mean nothing before
  // this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Another field takes the focus first, so that the card's field has to win it and cannot simply
  // have it by default.
  elsewhere->setFocus();
  ASSERT_TRUE(elsewhere->hasFocus());

  auto* card =
      new ClarifyQuestionWidget(LIGHT, "Q", QJsonArray{option("A", "One")}, true, "", false);
  layout->addWidget(card);
  // The focus must not move while the card is being built. It comes later from the event loop,
  // which the next line keeps running for up to two seconds.
  EXPECT_FALSE(card->answer_field()->hasFocus());
  QTRY_VERIFY_WITH_TIMEOUT(card->answer_field()->hasFocus(), 2000);
}

TEST(ClarifyQuestionCard, NavigationRow) {
  for (const bool can_back : {false, true}) {
    ClarifyQuestionWidget card(LIGHT, "Q", {}, true, "", can_back);
    QSignalSpy back(&card, &ClarifyQuestionWidget::back_requested);
    QSignalSpy restart(&card, &ClarifyQuestionWidget::restart_requested);
    QSignalSpy answered(&card, &ClarifyQuestionWidget::answered);
    // The back button exists only when there is a question to go back to; otherwise its accessor
    // returns null. The assertion guards the calls below.
    ASSERT_EQ(card.back_button() != nullptr, can_back);
    if (can_back) {
      EXPECT_EQ(card.back_button()->text(), QStringLiteral("\u2190 Previous question"));
      EXPECT_EQ(card.back_button()->objectName(), "GhostButton");
      card.back_button()->click();
    }
    EXPECT_EQ(card.restart_button()->text(), "Restart duvizircation");
    EXPECT_EQ(card.restart_button()->objectName(), "GhostButton");
    card.restart_button()->click();
    EXPECT_EQ(back.count(), can_back ? 1 : 0);
    EXPECT_EQ(restart.count(), 1);
    // Neither going back nor restarting may be reported as an answer.
    EXPECT_EQ(answered.count(), 0);
  }
}

// --- Final prompt card -----------------------------------------------------------------------

TEST(FinalPromptCard, PartsAndLook) {
  FinalPromptWidget card(LIGHT, "Write a **plan** <for> me.\nLine two.");
  EXPECT_EQ(card.objectName(), "FinalPromptCard");
  EXPECT_EQ(card.editor()->toPlainText(), "Write a **plan** <for> me.\nLine two.");
  EXPECT_FALSE(card.editor()->isReadOnly());
  EXPECT_EQ(card.editor()->minimumHeight(), 190);
  EXPECT_TRUE(card.findChild<QLabel*>() != nullptr);
  // The heading and the hint are looked up by their text among all labels, so their order in the
  // card does not matter here.
  QStringList labels;
  for (auto* label : card.findChildren<QLabel*>()) labels << label->text();
  EXPECT_TRUE(labels.contains("Your duvizired prompt is ready"));
  EXPECT_TRUE(labels.contains("Review or edit it, then send it to Pellora AI."));
  EXPECT_EQ(card.back_button()->text(), QStringLiteral("\u2190 Back to last question"));
  EXPECT_EQ(card.back_button()->objectName(), "");
  EXPECT_EQ(card.restart_button()->text(), "Restart");
  EXPECT_EQ(card.restart_button()->objectName(), "DangerButton");
  EXPECT_EQ(card.copy_button()->text(), "Copy");
  EXPECT_EQ(card.send_button()->text(), "Send final prompt");
  EXPECT_EQ(card.send_button()->objectName(), "PrimaryButton");
  // Lower bounds, unlike the exact height of the editor above: a larger button would pass as well.
  EXPECT_GE(card.send_button()->minimumHeight(), 46);
  EXPECT_GE(card.send_button()->minimumWidth(), 165);
}

TEST(FinalPromptCard, SignalsCarryTheEditedTrimmedText) {
  struct Case {
    QString edited;
    QString sent;
  };
  // Blank text is still sent, as an empty string. This differs from the question card, which sends
  // nothing then, so whoever receives the signal has to deal with an empty prompt.
  const std::vector<Case> cases{
      {"  Edited prompt.\n\n", "Edited prompt."},
      {"", ""},
      {" \n\t ", ""},
  };
  for (const Case& c : cases) {
    FinalPromptWidget card(LIGHT, "Original");
    QSignalSpy send(&card, &FinalPromptWidget::send_requested);
    QSignalSpy copy(&card, &FinalPromptWidget::copy_requested);
    card.editor()->setPlainText(c.edited);
    card.send_button()->click();
    card.copy_button()->click();
    // One signal each after both clicks, so sending does not copy and copying does not send.
    ASSERT_EQ(send.count(), 1);
    ASSERT_EQ(copy.count(), 1);
    EXPECT_EQ(send.at(0).at(0).toString(), c.sent);
    EXPECT_EQ(copy.at(0).at(0).toString(), c.sent);
  }
  FinalPromptWidget card(LIGHT, "P");
  QSignalSpy back(&card, &FinalPromptWidget::back_requested);
  QSignalSpy restart(&card, &FinalPromptWidget::restart_requested);
  card.back_button()->click();
  card.restart_button()->click();
  EXPECT_EQ(back.count(), 1);
  EXPECT_EQ(restart.count(), 1);
}

TEST(FinalPromptCard, PastedRichTextIsReadBackPlain) {
  FinalPromptWidget card(LIGHT, "");
  // With this flag off, QTextEdit inserts only the plain text of what is pasted, so no formatting
  // gets into the prompt.
  EXPECT_FALSE(card.editor()->acceptRichText());
}

// --- Session message cards -------------------------------------------------------------------

TEST(SessionCards, LoadingErrorAnswerAndRecap) {
  const QString middle = QStringLiteral("  \u00B7  ");
  // The cards are made without a parent, so the test owns them and the smart pointers delete them.
  std::unique_ptr<MessageWidget> loading(make_duvizirer_loading_card(LIGHT));
  EXPECT_TRUE(loading->is_loading());
  EXPECT_EQ(loading->header_label()->text(),
            "Pellora AI" + middle + QStringLiteral("Duvizirer \u00B7 GPT-5.4 Mini"));
  EXPECT_EQ(loading->browser()->toPlainText(), "Thinking");
  EXPECT_TRUE(loading->findChildren<QPushButton*>().isEmpty());

  std::unique_ptr<MessageWidget> error(make_duvizirer_error_card(LIGHT, "Backend error 502: x"));
  EXPECT_EQ(error->header_label()->text(), "Pellora AI");
  ASSERT_NE(error->retry_button(), nullptr);
  // The card's main text stays general. The backend's own message goes into the separate details
  // checked below.
  EXPECT_EQ(error->browser()->toPlainText(),
            "The interviewer's AI service did not answer. Retry, or send your request directly.");
  ASSERT_NE(error->failure_details(), nullptr);
  EXPECT_EQ(error->failure_details()->text(), "Backend error 502: x");

  std::unique_ptr<MessageWidget> answer(make_answer_card(LIGHT, "*Friends* & family"));
  EXPECT_EQ(answer->role(), "user");
  // The answer card has neither a message id nor an edit button, unlike the card of a stored
  // message, which carries its id.
  EXPECT_TRUE(answer->message_id().isEmpty());
  EXPECT_EQ(answer->edit_button(), nullptr);
  // The asterisks must remain, because the user's answer is shown as typed and not rendered as
  // Markdown.
  EXPECT_EQ(answer->browser()->toPlainText(), "*Friends* & family");

  std::unique_ptr<MessageWidget> recap(make_recap_card(LIGHT, "Is it for work or home?"));
  EXPECT_EQ(recap->header_label()->text(), "Pellora AI" + middle + "Duvizirer");
  // The content keeps the Markdown source, while the browser below shows the same line without the
  // asterisks.
  EXPECT_EQ(recap->content(), "**Clarifying question:** Is it for work or home?");
  EXPECT_EQ(recap->browser()->toPlainText(), "Clarifying question: Is it for work or home?");
  EXPECT_TRUE(recap->findChildren<QPushButton*>().isEmpty());
  // Only the lead-in is bold.
  const QTextBlock block = recap->browser()->document()->firstBlock();
  // A text block is split into fragments wherever the format changes. If the whole line were bold,
  // the lead-in and the question would share a fragment and both flags would end up true.
  bool lead_bold = false, question_bold = false;
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    const bool bold = it.fragment().charFormat().fontWeight() >= QFont::Bold;
    if (it.fragment().text().contains("Clarifying question:")) lead_bold = bold;
    if (it.fragment().text().contains("work")) question_bold = bold;
  }
  EXPECT_TRUE(lead_bold);
  EXPECT_FALSE(question_bold);
}
