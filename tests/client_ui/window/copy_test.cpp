// "Copy" on every stored card, "Copy code" on every fenced block of an answer, and Ctrl+Shift+C
// for the latest answer, all through the offscreen platform's real clipboard.
#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <QToolButton>

#include "client/core/markdown_text.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

// The clipboard is shared by the whole process and keeps its text between steps, so a check that
// could pass on an earlier copy has to reset it first.
class CopyTest : public StreamingTest {
 protected:
  QString clipboard() const { return QGuiApplication::clipboard()->text(); }
  // Sets a marker instead of emptying the clipboard, so "nothing was copied" can be told apart
  // from "empty text was copied".
  void clear_clipboard() { QGuiApplication::clipboard()->setText("(nothing copied)"); }
};

// One backtick fence and one tilde fence. The tab, double spaces, trailing spaces and blank line
// would expose any trimming, and the tags any code treated as HTML.
const QString ANSWER = QStringLiteral(
    "Two blocks:\n\n```python\ndef f():\n\treturn  1  \n\n```\n\nThen:\n\n~~~\n<b>not "
    "html</b>\n~~~\n");

TEST_F(CopyTest, StoredCardsCopyTheirTextAndCodeBlocksTheirCode) {
  const QString id = chat_with({"My *question* <b>as typed</b>", ANSWER, "Second one", "Last"});
  // The last answer gets a second variant with a source; the copy below must give that variant's
  // text, not "Last".
  store->add_variant(store->messages(id)[3].id, "Last answer, **bold**", "gpt-5.4",
                     QJsonArray{QJsonObject{{"title", "Ex [1]"}, {"url", "https://ex.com/x"}}});
  open_window();
  window->load_chat(id);
  ASSERT_TRUE(wait_until([&] { return test_seam(window)._saved_messages_complete(); }));
  const QList<MessageWidget*> shown = cards();
  ASSERT_EQ(shown.size(), 4);

  clear_clipboard();
  ASSERT_NE(shown[0]->copy_button(), nullptr);
  shown[0]->copy_button()->click();
  EXPECT_EQ(clipboard(), "My *question* <b>as typed</b>");

  ASSERT_NE(shown[1]->copy_button(), nullptr);
  EXPECT_TRUE(shown[1]->copy_button()->toolTip().contains("Ctrl+Shift+C"));
  shown[1]->copy_button()->click();
  EXPECT_EQ(clipboard(), ANSWER);
  shown[3]->copy_button()->click();
  // Sources follow the text after a blank line. Brackets in a title are escaped so they cannot end
  // the link label early.
  EXPECT_EQ(clipboard(), "Last answer, **bold**\n\nSources:\n- [Ex \\[1\\]](<https://ex.com/x>)\n");

  // One "Copy code" per fenced block, at its block, copying the code exactly.
  const QList<QToolButton*> code = shown[1]->code_copy_buttons();
  ASSERT_EQ(code.size(), 2);
  EXPECT_TRUE(shown[3]->code_copy_buttons().isEmpty());
  EXPECT_TRUE(code[0]->isVisible());
  EXPECT_LT(code[0]->y(), code[1]->y());
  EXPECT_LE(code[1]->geometry().bottom(), shown[1]->browser()->viewport()->height());
  code[0]->click();
  // Only the line break before the closing fence is dropped: the code ends in two, so one remains
  // and the blank line survives.
  EXPECT_EQ(clipboard(), "def f():\n\treturn  1  \n");
  code[1]->click();
  EXPECT_EQ(clipboard(), "<b>not html</b>");

  // Ctrl+Shift+C copies the latest answer as its card's "Copy" does.
  clear_clipboard();
  QTest::keyClick(test_seam(window).composer(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(clipboard(), shown[3]->copy_text());
  // A chat without answers copies nothing.
  window->new_chat();
  settle();
  clear_clipboard();
  EXPECT_FALSE(window->copy_last_answer());
  EXPECT_EQ(clipboard(), "(nothing copied)");
}

TEST_F(CopyTest, StreamedAnswerGetsCopyAndCodeButtons) {
  // The fence opens in the first delta and closes in the third, so no single delta holds the whole
  // block.
  fake.push(Reply::stream({.deltas = {"Run:\n\n```sh\n", "make -j 8\n", "```\n"},
                           .citations = {{"Make", "https://example.com/make"}}}));
  open_window();
  send("How to build?");
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(cards().size(), 2);
  MessageWidget* answer = cards()[1];
  // An id shows that the streamed answer has been stored.
  ASSERT_FALSE(answer->message_id().isEmpty());
  ASSERT_EQ(answer->code_copy_buttons().size(), 1);
  answer->code_copy_buttons()[0]->click();
  EXPECT_EQ(clipboard(), "make -j 8");
  clear_clipboard();
  QTest::keyClick(test_seam(window).composer(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  // The answer's own final line break is kept before the two that separate the sources, which
  // makes three in a row.
  EXPECT_EQ(clipboard(),
            "Run:\n\n```sh\nmake -j 8\n```\n\n\nSources:\n- [Make](<https://example.com/make>)\n");
}

}  // namespace
}  // namespace pellora::client::testing
