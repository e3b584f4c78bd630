// Small faults of the window's controls: user text on buttons shown as typed, the text of a
// stream kept when the window closes, a composer that takes plain text only, and a long chat
// title cut with "…" and shown whole in its tooltip.
#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QPushButton>

#include "client/ui/cards/offline_document.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/widgets/elided_label.h"
#include "client/ui/widgets/plain_text.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/tooltip_as_read.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

// Adds nothing to StreamingTest but a suite name: the tests below take the window, the store, the
// fake and the temporary folder from it.
class UserTextControlsTest : public StreamingTest {};

// The text a push button draws: "&&" is one "&", a single "&" marks a shortcut and is hidden.
QString drawn(const QString& button_text) {
  QString out;
  for (qsizetype i = 0; i < button_text.size(); ++i) {
    // Steps over the first "&" of a pair and draws what follows, so "a && b" gives "a & b" and
    // "Q&A" gives "QA". An "&" at the very end has nothing after it and is kept.
    if (button_text[i] == QChar('&') && i + 1 < button_text.size()) ++i;
    out += button_text[i];
  }
  return out;
}

TEST_F(UserTextControlsTest, AttachmentChipShowsTheFileNameAsTyped) {
  open_window();
  const QStringList names = {"Q&A notes.txt", "a && b.md", "plain.txt"};
  QStringList paths;
  for (const QString& name : names) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Buffered until the QFile goes out of scope at the end of each pass, so the files are
    // complete on disk before the click attaches them.
    file.write("x");
    paths << file.fileName();
  }
  DialogSeam::answer_files(paths);
  test_seam(window).attach_button()->click();
  settle();

  QStringList chips;
  for (int i = 0; i < test_seam(window).attachment_row()->count(); ++i) {
    if (auto* chip =
            qobject_cast<QPushButton*>(test_seam(window).attachment_row()->itemAt(i)->widget())) {
      // An undoubled "&" would show up here as a shortcut: "Q&A notes.txt" would claim Alt+A.
      EXPECT_TRUE(QKeySequence::mnemonic(chip->text()).isEmpty()) << chip->text().toStdString();
      chips << drawn(chip->text());
    }
  }
  QStringList expected;
  for (const QString& name : names) expected << name + QString::fromUtf8("  \u00D7");
  EXPECT_EQ(chips, expected);
}

TEST(PlainButtonTextTest, EveryAmpersandIsDoubled) {
  // Doubling must hold for pairs and at the end too: "&&" has to become "&&&&", and "a & b &" has
  // to become "a && b &&".
  for (const QString& text : {QString("Q&A"), QString("&&"), QString("a & b &"), QString("x")}) {
    EXPECT_EQ(drawn(plain_button_text(text)), text);
    EXPECT_TRUE(QKeySequence::mnemonic(plain_button_text(text)).isEmpty());
  }
}

TEST_F(UserTextControlsTest, ClosingTheWindowDuringAStreamKeepsTheTextSoFar) {
  fake.push(stalled({"Partial ", "answer"}));
  open_window();
  send("Tell me more");
  // The close has to fall inside the stream, so both pieces must be on screen first.
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text() == "Partial answer"; }));
  const QString chat_id = *test_seam(window).current_chat_id();

  window->close();
  // Kept by the close itself: the event loop may end with the last window.
  const std::vector<MessageRow> rows = store->messages(chat_id);
  // Stops the test here if the answer was not stored, since rows[1] below would be out of range.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[1].content, "Partial answer");
  EXPECT_TRUE(rows[1].sources.isEmpty());
  EXPECT_FALSE(test_seam(window).busy());
}

// Pastes `mime` into `edit` through the clipboard, as Ctrl+V does.
void paste(QTextEdit* edit, QMimeData* mime) {
  QGuiApplication::clipboard()->setMimeData(mime);
  edit->paste();
}

void expect_plain_paste(QTextEdit* edit) {
  struct Case {
    const char* name;
    // A factory, because the clipboard takes ownership of the mime data it is given; each paste
    // needs a new object that the test must not delete.
    std::function<QMimeData*()> make;
    QString expected;
  };
  const Case cases[] = {
      {"html",
       [] {
         auto* mime = new QMimeData;
         mime->setHtml("<b>bold</b> <img src=\"file:///nonexistent/x.png\"> end");
         mime->setText("bold end");
         return mime;
       },
       "bold end"},
      {"markdown first",
       [] {
         auto* mime = new QMimeData;
         // Read as markdown, this would lose its asterisks and become a bold word and an image;
         // the expected text keeps every mark.
         mime->setData("text/markdown", "**hi** ![x](/nonexistent/y.png)");
         mime->setText("**hi** ![x](/nonexistent/y.png)");
         return mime;
       },
       "**hi** ![x](/nonexistent/y.png)"},
      {"image only",
       [] {
         auto* mime = new QMimeData;
         QImage image(4, 4, QImage::Format_RGB32);
         image.fill(Qt::red);
         mime->setImageData(image);
         return mime;
       },
       ""},
  };
  for (const Case& c : cases) {
    // Without this the image case, which expects nothing, would still see the text of the case
    // before.
    edit->clear();
    paste(edit, c.make());
    EXPECT_EQ(edit->toPlainText(), c.expected) << c.name;
    // An image embedded in a document stands in its text as this one character.
    EXPECT_FALSE(edit->toPlainText().contains(QChar::ObjectReplacementCharacter)) << c.name;
    EXPECT_EQ(image_count(edit->document()), 0) << c.name;
    // Bold is invisible in the plain text, so it is looked for in the HTML.
    EXPECT_FALSE(edit->toHtml().contains("font-weight:700")) << c.name;
  }
}

TEST_F(UserTextControlsTest, ComposerAndFinalPromptTakePlainTextOnly) {
  open_window();
  expect_plain_paste(test_seam(window).composer());
  FinalPromptWidget final_prompt(DARK, "Prompt");
  expect_plain_paste(final_prompt.editor());
}

TEST_F(UserTextControlsTest, LongChatTitleIsCutWithAnEllipsisAndWholeInItsTooltip) {
  const QString title =
      "A very long chat title about <b>everything</b> under the sun, far too long for the bar";
  const QString chat_id = chat_with({"Hi", "Hello"}, title);
  open_window();
  window->resize(900, 700);
  window->load_chat(chat_id);
  settle();

  EXPECT_EQ(test_seam(window).chat_title()->text(), title);
  auto* label = qobject_cast<ElidedLabel*>(test_seam(window).chat_title());
  ASSERT_NE(label, nullptr);
  const QString shown = label->shown_text();
  EXPECT_TRUE(shown.endsWith(QString::fromUtf8("\u2026"))) << shown.toStdString();
  // Without its last character, the ellipsis, the shown text must be a beginning of the title,
  // which rules out a cut in the middle.
  EXPECT_TRUE(title.startsWith(shown.chopped(1))) << shown.toStdString();
  // The title stays left of the model box.
  const QRect title_box(label->mapTo(window.get(), QPoint(0, 0)), label->size());
  const QRect model_box(test_seam(window).model_combo()->mapTo(window.get(), QPoint(0, 0)),
                        test_seam(window).model_combo()->size());
  EXPECT_LT(title_box.right(), model_box.left());

  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), label->mapToGlobal(QPoint(5, 5)));
  // Sent directly, so the test need not hover and wait; the tooltip is read only afterwards.
  QApplication::sendEvent(label, &help);
  EXPECT_EQ(tooltip_as_read(label->toolTip()), title);

  // A short title is drawn whole.
  test_seam(window).chat_title()->setText("Short");
  // No events are processed after the text changes, so the label must already give the new text
  // here.
  EXPECT_EQ(label->shown_text(), "Short");
}

}  // namespace
}  // namespace pellora::client::testing
