/*
 * Checks the chat message card by building it directly with different ids, roles, contents and
 * states, then reading back its child widgets, rendered text, geometry and signals. A
 * parameterised table covers which controls each kind of card carries, and the tests after it
 * follow the signals, text rendering, height fitting, streaming and source links. The streaming
 * tests feed a loading card piece by piece, let the event loop run until the delayed render
 * catches up, then finish the stream and compare. Tests that measure geometry need the window
 * shown and pending events processed first, because layout happens only then. The link tests
 * register their own URL handlers in place of the system browser, so what gets opened can be
 * counted.
 */
#include "client/ui/cards/message_widget.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <climits>
#include <cmath>
#include <memory>
#include <ostream>
#include <vector>

#include "client/ui/cards/answer_browser.h"
#include "client/ui/cards/failure_details.h"
#include "client/ui/cards/markdown_document.h"
#include "client/ui/cards/offline_document.h"
#include "client/ui/style/theme.h"
#include "tests/client_ui/qt_test_app.h"

using namespace pellora::client;

namespace {

// A null string leaves its key out, while an empty one stores the key with an empty value. So
// source({}, {}) gives an object without keys and source("", "") gives one with two empty fields,
// and the label tests rely on having both forms.
QJsonObject source(const QString& title, const QString& url) {
  QJsonObject object;
  if (!title.isNull()) object["title"] = title;
  if (!url.isNull()) object["url"] = url;
  return object;
}

// The text a card's browser shows, as a reader sees it.
QString shown(const MessageWidget& card) {
  // Plain text drops the formatting and joins blocks with a single newline, so a rendered
  // paragraph break reads as one "\n" here even where the Markdown had a blank line.
  return card.browser()->toPlainText();
}

// The first non-empty fragment's char format of the document.
bool any_fragment(const QTextDocument* document, auto predicate) {
  // Visits the blocks in document order and each block's runs of equal formatting, stopping at the
  // first run the predicate accepts. A document without text, or without a match, gives false,
  // which is what lets a test assert that a format is absent.
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().isValid() && predicate(it.fragment())) return true;
    }
  }
  return false;
}

}  // namespace

// --- Which controls each kind of card carries ----------------------------------------------

struct KindCase {
  // The rows below are filled by position, so adding or moving a field means changing every row.
  // The name also becomes the suffix of the generated test name, so it must be unique and use only
  // letters, digits and underscores.
  const char* name;
  QString id;
  QString role;
  QString content;
  QString model;
  QStringList variants;
  // Counted from zero, whereas the pager text counts from one: active 1 among three variants is
  // expected as "2 / 3".
  int active;
  bool loading;
  bool error;
  // expectations
  bool header;
  QString header_text;
  // Each flag is compared with whether the matching accessor returns a widget, so false demands a
  // null pointer and not merely a hidden button.
  bool edit, retry, regenerate, pager;
  // These two and the pager text are compared only when pager is true; in other rows they are just
  // filler.
  bool previous_enabled, next_enabled;
  QString pager_text;
  bool right_aligned;
  int bubble_max_width;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as KindCase. Without it, a failing case would be printed as raw bytes instead of its
// name.
void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.name;
}

class CardKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(CardKinds, CarryTheirControls) {
  const KindCase& c = GetParam();
  // The empty braces are the sources. Every row goes without them, so a sources section cannot
  // affect the controls checked here.
  MessageWidget card(LIGHT, c.id, c.role, c.content, c.model, {}, c.variants, c.active, c.loading,
                     c.error);
  EXPECT_EQ(card.objectName(), "MessageCard");
  // Comparing presence with the flag checks both directions at once: a missing header fails, and
  // so does one that a user card should not have.
  EXPECT_EQ(card.header_label() != nullptr, c.header);
  if (c.header) {
    EXPECT_EQ(card.header_label()->text(), c.header_text);
  }
  EXPECT_EQ(card.edit_button() != nullptr, c.edit);
  EXPECT_EQ(card.retry_button() != nullptr, c.retry);
  EXPECT_EQ(card.regenerate_button() != nullptr, c.regenerate);
  EXPECT_EQ(card.variant_label() != nullptr, c.pager);
  EXPECT_EQ(card.previous_variant_button() != nullptr, c.pager);
  EXPECT_EQ(card.next_variant_button() != nullptr, c.pager);
  if (c.pager) {
    EXPECT_EQ(card.variant_label()->text(), c.pager_text);
    EXPECT_EQ(card.variant_label()->objectName(), "Muted");
    // The arrows are the single angle quotation marks, built from their code points so the check
    // does not depend on the encoding of the source.
    EXPECT_EQ(card.previous_variant_button()->text(), QString(QChar(0x2039)));
    EXPECT_EQ(card.next_variant_button()->text(), QString(QChar(0x203A)));
    EXPECT_EQ(card.previous_variant_button()->isEnabled(), c.previous_enabled);
    EXPECT_EQ(card.next_variant_button()->isEnabled(), c.next_enabled);
  }
  if (c.edit) {
    EXPECT_EQ(card.edit_button()->objectName(), "GhostButton");
  }
  if (c.regenerate) {
    EXPECT_EQ(card.regenerate_button()->objectName(), "GhostButton");
  }
  if (c.retry) {
    EXPECT_EQ(card.retry_button()->text(), "Retry");
  }

  // No buttons at all means no controls row: nothing but the card's own widgets.
  const auto buttons = card.findChildren<QPushButton*>();
  // The pager is left out of this expression because every row that expects a pager also expects
  // regenerate. A row with a pager alone would need it added.
  EXPECT_EQ(buttons.isEmpty(), !(c.edit || c.retry || c.regenerate));

  auto* bubble = card.findChild<QFrame*>("Bubble");
  // A fatal check, since the bubble is dereferenced right after; the same goes for the layout
  // below.
  ASSERT_NE(bubble, nullptr);
  EXPECT_EQ(bubble->maximumWidth(), c.bubble_max_width);
  auto* outer = qobject_cast<QHBoxLayout*>(card.layout());
  ASSERT_NE(outer, nullptr);
  // The row holds exactly the bubble and one stretch. The index choices below work only with two
  // items, where swapping 0 and 1 swaps the side the bubble sits on.
  ASSERT_EQ(outer->count(), 2);
  // A right-aligned card has the stretch first, the bubble second.
  EXPECT_EQ(outer->itemAt(c.right_aligned ? 1 : 0)->widget(), bubble);
  EXPECT_NE(outer->itemAt(c.right_aligned ? 0 : 1)->spacerItem(), nullptr);
  // With Maximum the size hint is the upper limit, so a short user message gets a narrow bubble.
  // Expanding lets an answer take the free width of the row, up to the maximum width checked
  // above.
  EXPECT_EQ(bubble->sizePolicy().horizontalPolicy(),
            c.right_aligned ? QSizePolicy::Maximum : QSizePolicy::Expanding);
}

// Joins the product name and the model in the header. Rows with an empty model expect the name
// alone, without a trailing separator.
const QString MIDDLE = QStringLiteral("  \u00B7  ");

// Read together, the rows give the rules: a user card can be edited only with an id, an answer can
// be regenerated only with an id, the pager needs several variants, and an error card offers
// Retry. An index past the end falls back to the last variant: active 7 with two variants is
// expected as "2 / 2", with previous enabled and next disabled.
INSTANTIATE_TEST_SUITE_P(
    MessageWidget, CardKinds,
    ::testing::Values(KindCase{"stored_user", "m1",  "user", "hi", "",   {},    0,
                               false,         false, false,  "",   true, false, false,
                               false,         false, false,  "",   true, 720},
                      KindCase{"unstored_user", "",    "user", "an answer", "",    {},    0,
                               false,           false, false,  "",          false, false, false,
                               false,           false, false,  "",          true,  720},
                      KindCase{"answer_one_variant",
                               "a1",
                               "assistant",
                               "text",
                               "gpt-5.4",
                               {},
                               0,
                               false,
                               false,
                               true,
                               "Pellora AI" + MIDDLE + "gpt-5.4",
                               false,
                               false,
                               true,
                               false,
                               false,
                               false,
                               "",
                               false,
                               900},
                      KindCase{"answer_second_of_three",
                               "a1",
                               "assistant",
                               "b",
                               "gpt-5.4-mini",
                               {"a", "b", "c"},
                               1,
                               false,
                               false,
                               true,
                               "Pellora AI" + MIDDLE + "gpt-5.4-mini",
                               false,
                               false,
                               true,
                               true,
                               true,
                               true,
                               "2 / 3",
                               false,
                               900},
                      KindCase{"answer_first_of_three",
                               "a1",
                               "assistant",
                               "a",
                               "",
                               {"a", "b", "c"},
                               0,
                               false,
                               false,
                               true,
                               "Pellora AI",
                               false,
                               false,
                               true,
                               true,
                               false,
                               true,
                               "1 / 3",
                               false,
                               900},
                      KindCase{"answer_last_of_three",
                               "a1",
                               "assistant",
                               "c",
                               "",
                               {"a", "b", "c"},
                               2,
                               false,
                               false,
                               true,
                               "Pellora AI",
                               false,
                               false,
                               true,
                               true,
                               true,
                               false,
                               "3 / 3",
                               false,
                               900},
                      KindCase{"damaged_index_shows_last",
                               "a1",
                               "assistant",
                               "c",
                               "",
                               {"a", "b"},
                               7,
                               false,
                               false,
                               true,
                               "Pellora AI",
                               false,
                               false,
                               true,
                               true,
                               true,
                               false,
                               "2 / 2",
                               false,
                               900},
                      KindCase{"live_answer",
                               "",
                               "assistant",
                               "",
                               "gpt-5.4",
                               {},
                               0,
                               true,
                               false,
                               true,
                               "Pellora AI" + MIDDLE + "gpt-5.4",
                               false,
                               false,
                               false,
                               false,
                               false,
                               false,
                               "",
                               false,
                               900},
                      KindCase{"error",
                               "",
                               "assistant",
                               "Backend error 502: x",
                               "",
                               {},
                               0,
                               false,
                               true,
                               true,
                               "Pellora AI",
                               false,
                               true,
                               false,
                               false,
                               false,
                               false,
                               "",
                               false,
                               900},
                      KindCase{"unstored_answer",
                               "",
                               "assistant",
                               "recap",
                               "Duvizirer",
                               {},
                               0,
                               false,
                               false,
                               true,
                               "Pellora AI" + MIDDLE + "Duvizirer",
                               false,
                               false,
                               false,
                               false,
                               false,
                               false,
                               "",
                               false,
                               900}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an explicit list, an assistant card with text counts that text as its single variant.
// Empty assistant content and user cards give an empty list, and a list that is passed in is kept
// as it is.
TEST(MessageWidgetVariants, DerivedFromContentOnlyForAssistantText) {
  EXPECT_EQ(MessageWidget(LIGHT, "a", "assistant", "x").variants(), QStringList{"x"});
  EXPECT_TRUE(MessageWidget(LIGHT, "a", "assistant", "").variants().isEmpty());
  EXPECT_TRUE(MessageWidget(LIGHT, "u", "user", "x").variants().isEmpty());
  EXPECT_EQ(MessageWidget(LIGHT, "a", "assistant", "b", "", {}, {"a", "b"}, 1).variants(),
            (QStringList{"a", "b"}));
}

// --- Signals of the controls -----------------------------------------------------------------

TEST(MessageWidgetSignals, ControlsEmitTheirRequests) {
  // The middle of three variants is active, so both neighbours exist and both pager buttons are
  // enabled. A click on a disabled button emits nothing.
  MessageWidget answer(LIGHT, "a-7", "assistant", "b", "", {}, {"a", "b", "c"}, 1);
  QSignalSpy regenerate(&answer, &MessageWidget::regenerate_requested);
  QSignalSpy variant(&answer, &MessageWidget::variant_requested);
  answer.regenerate_button()->click();
  answer.previous_variant_button()->click();
  answer.next_variant_button()->click();
  ASSERT_EQ(regenerate.count(), 1);
  EXPECT_EQ(regenerate.at(0).at(0).toString(), "a-7");
  // The requested indexes are 0 and 2, both counted from the active index 1. Clicking previous did
  // not move the card itself, or next would have asked for 1: the card only sends a request, and
  // switching is left to whoever receives it.
  ASSERT_EQ(variant.count(), 2);
  EXPECT_EQ(variant.at(0).at(0).toString(), "a-7");
  EXPECT_EQ(variant.at(0).at(1).toInt(), 0);
  EXPECT_EQ(variant.at(1).at(1).toInt(), 2);

  MessageWidget user(LIGHT, "u-1", "user", "hello");
  QSignalSpy edit(&user, &MessageWidget::edit_requested);
  user.edit_button()->click();
  ASSERT_EQ(edit.count(), 1);
  EXPECT_EQ(edit.at(0).at(0).toString(), "u-1");

  // An error card has no id to send, so only the number of retry signals is checked.
  MessageWidget error(LIGHT, "", "assistant", "AI request failed.", "", {}, {}, 0, false, true);
  QSignalSpy retry(&error, &MessageWidget::retry_requested);
  error.retry_button()->click();
  EXPECT_EQ(retry.count(), 1);
}

// --- What the text area shows ----------------------------------------------------------------

TEST(MessageWidgetText, UserCardsShowMarkdownLiterally) {
  const QString text = "# Title\n**bold** and `code` <b>tag</b> & [link](https://x.test)";
  MessageWidget user(DARK, "u", "user", text);
  EXPECT_EQ(shown(user), text);
  // Plain text alone would not show whether the address had been turned into a link, so the
  // character formats are searched for anchors as well.
  EXPECT_FALSE(any_fragment(user.browser()->document(),
                            [](const QTextFragment& f) { return f.charFormat().isAnchor(); }));
  EXPECT_TRUE(user.browser()->styleSheet().contains(DARK.value("user_text")));
}

TEST(MessageWidgetText, AnswersRenderMarkdownAndShowRawHtmlAsText) {
  MessageWidget answer(LIGHT, "a", "assistant", "**bold** then <b>tags</b> stay");
  EXPECT_EQ(shown(answer), "bold then <b>tags</b> stay");
  // Markdown emphasis changes the character format, which puts the word into a fragment of its
  // own. That is why the predicate can compare the whole fragment text with "bold".
  EXPECT_TRUE(any_fragment(answer.browser()->document(), [](const QTextFragment& f) {
    return f.text() == "bold" && f.charFormat().fontWeight() >= QFont::Bold;
  }));
  EXPECT_TRUE(answer.browser()->styleSheet().contains(LIGHT.value("text")));
}

TEST(MessageWidgetText, ErrorCardsArePlainTextInTheDangerColour) {
  MessageWidget error(DARK, "", "assistant", "Backend error 422: **bad**", "", {}, {}, 0, false,
                      true);
  // Plain words first, never read as Markdown; the worker's text is the Details line.
  EXPECT_EQ(shown(error), "The backend refused this request. Change the request, then Retry.");
  // The whole style sheet is compared, not just searched for the colour, so any further rule added
  // to error cards has to be added here too.
  EXPECT_EQ(error.browser()->styleSheet(), "color:" + DARK.value("danger") + ";");
  ASSERT_NE(error.failure_details(), nullptr);
  // The asterisks survive, which shows that the original message is kept word for word in the
  // details while the card shows only the plain summary.
  EXPECT_EQ(error.failure_details()->view()->toPlainText(), "Backend error 422: **bad**");
}

TEST(MessageWidgetText, LoadingCardAnimatesThinking) {
  MessageWidget card(LIGHT, "", "assistant", "", "m", {}, {}, 0, true);
  EXPECT_EQ(shown(card), "Thinking");
  EXPECT_TRUE(card.is_loading());
  // Found as a child object because the card offers no accessor for it. The lookup returns the
  // first QTimer below the card, so giving the card a second timer could make this test pick the
  // wrong one.
  auto* timer = card.findChild<QTimer*>();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 350);
  EXPECT_TRUE(timer->isActive());
  // The dots run through one, two, three and none, so the text repeats every four ticks. The fifth
  // entry proves that the cycle starts again after the bare word.
  const QStringList expected{"Thinking.", "Thinking..", "Thinking...", "Thinking", "Thinking."};
  for (const QString& text : expected) {
    // The timeout signal is private to QTimer, so it is invoked by name through the meta-object
    // system. This steps the animation without waiting 350 ms per tick, and since no event loop
    // runs in between, the real timer cannot add ticks of its own.
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
    EXPECT_EQ(shown(card), text);
  }
}

// --- Text height ----------------------------------------------------------------------------

TEST(MessageWidgetFit, AnswersShowWholeAndWidthNeverBelow240) {
  // The height bounds guard against a formula that is consistent but wrong. The lower bound of
  // 1401 for very_long fails if the text area is ever capped at 1400 or less, and the 150 pixel
  // card is narrower than the 240 pixel minimum text width.
  struct Case {
    const char* name;
    QString content;
    int card_width;
    int min_height, max_height;
  };
  QString very_long;
  for (int i = 0; i < 400; ++i)
    very_long += QStringLiteral("Paragraph %1 of a long answer.\n\n").arg(i);
  const std::vector<Case> cases{
      {"one_line", "Short.", 700, 30, 80},
      {"very_long", very_long, 700, 1401, 1000000},
      {"narrow_card", "Short text in a narrow card.", 150, 30, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Adding the card to the window's layout makes the window its parent, so both the card and the
    // layout are destroyed with the window at the end of each round.
    auto* card = new MessageWidget(LIGHT, "a", "assistant", c.content);
    layout->addWidget(card);
    window.resize(c.card_width, 600);
    window.show();
    // Showing the window triggers the first layout, and fitting the height to the resulting width
    // can post more layout work. The second pass handles what the first one posted, so the sizes
    // are read only after that.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QTextBrowser* browser = card->browser();
    const QTextDocument* document = browser->document();
    // In the narrow card the text keeps its 240 pixel width and may scroll sideways, instead of
    // being squeezed to the viewport.
    EXPECT_GE(document->textWidth(), 240.0);
    EXPECT_GE(document->textWidth(), browser->viewport()->width());
    EXPECT_EQ(browser->minimumHeight(), browser->maximumHeight());  // a fixed height
    // However long, the whole text: no box of its own that scrolls.
    const int sideways = browser->horizontalScrollBar()->isVisible()
                             ? browser->horizontalScrollBar()->sizeHint().height()
                             : 0;
    // Mirrors the height rule of the card: document height rounded down, plus 10, plus the
    // horizontal bar if it is showing, and at least 30. A document 100.6 high without a bar gives
    // 110, and one 15 high gives 25, which is raised to 30. Counting the bar keeps it from
    // covering the last line.
    const int expected = std::max(int(std::floor(document->size().height())) + 10 + sideways, 30);
    EXPECT_EQ(browser->height(), expected);
    EXPECT_GE(browser->height(), c.min_height);
    EXPECT_LE(browser->height(), c.max_height);
    EXPECT_FALSE(browser->verticalScrollBar()->isVisible());
    // A hidden bar could still leave a range to scroll with the wheel or keyboard. A maximum of
    // zero shows that nothing lies outside the view.
    EXPECT_EQ(browser->verticalScrollBar()->maximum(), 0);
    EXPECT_GE(browser->viewport()->height(), std::ceil(document->size().height()));
  }
}

TEST(MessageWidgetFit, AWideTableScrollsSidewaysInsideTheCardAndProseKeepsItsMeasure) {
  // Builds a Markdown table of 50 columns with one header, one rule and one body row, far too wide
  // for a 900 pixel bubble. The rule needs as many cells as the header, or the lines would not be
  // read as a table.
  QString header = "|", rule = "|", row = "|";
  for (int i = 0; i < 50; ++i) {
    header += QStringLiteral(" column%1 |").arg(i);
    rule += "---|";
    row += QStringLiteral(" value%1 |").arg(i);
  }
  QString prose;
  for (int i = 0; i < 80; ++i) prose += QStringLiteral("word%1 ").arg(i);
  // The blank line ends the paragraph, so the prose and the table become separate blocks that can
  // be laid out to different widths.
  const QString answer = prose + "\n\n" + header + "\n" + rule + "\n" + row + "\n";
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* card = new MessageWidget(LIGHT, "a", "assistant", answer);
  layout->addWidget(card);
  window.resize(1400, 600);
  window.show();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  QTextBrowser* browser = card->browser();
  // The bubble takes the row up to its maximum, not half of it.
  EXPECT_GE(browser->width(), 800);
  // In a 1400 pixel window a bubble at its maximum of 900 leaves 500 pixels of stretch, and 60
  // more are allowed for margins and padding. The browser may therefore be at most 560 narrower
  // than the card.
  EXPECT_LE(card->width() - browser->width(), 1400 - 900 + 60);
  // The table is wider than the card: it scrolls sideways in its own block, with a bar of its
  // own; the text as a whole does not, and the card keeps its width.
  EXPECT_FALSE(browser->horizontalScrollBar()->isVisible());
  // A fatal check, because the lines below take the first bar from this list.
  ASSERT_EQ(card->answer_browser()->block_scroll_bars().size(), 1);
  EXPECT_TRUE(card->answer_browser()->block_scroll_bars().first()->isVisible());
  EXPECT_GT(card->answer_browser()->block_scroll_bars().first()->maximum(), 0);
  EXPECT_LE(card->width(), window.width());
  EXPECT_GE(browser->viewport()->height(), std::ceil(browser->document()->size().height()))
      << browser->document()->size().width() << "x" << browser->document()->size().height()
      << " text width " << browser->document()->textWidth() << " viewport "
      << browser->viewport()->width() << "x" << browser->viewport()->height() << " browser "
      << browser->height();
  // Prose wraps at the reading measure; the table keeps the whole width.
  const QTextBlock first = browser->document()->begin();
  // The reading measure is set as a right margin on the prose block, not by narrowing the
  // document, which would narrow the table too. What remains after the margin has to be less than
  // the viewport, and the 80 words have to wrap.
  EXPECT_GT(first.blockFormat().rightMargin(), 0);
  EXPECT_LT(browser->document()->documentLayout()->blockBoundingRect(first).width() -
                first.blockFormat().rightMargin(),
            browser->viewport()->width());
  EXPECT_TRUE(first.layout()->lineCount() > 1);
}

// --- Streaming --------------------------------------------------------------------------------

TEST(MessageWidgetStream, RendersLiveAsTheFinishedCardWill) {
  // The pieces are cut at awkward places on purpose: between the two characters of a line ending,
  // inside bold and code marks, in the middle of a table row and just before a closing code fence.
  // Each must end up the same as if the text had arrived whole.
  struct Case {
    const char* name;
    QStringList pieces;
  };
  const std::vector<Case> cases{
      {"words", {"Hello", ", ", "world", "!"}},
      {"line_breaks", {"a\n", "\nb", "c\n\n", "d"}},
      {"crlf_split_between_pieces", {"one\r", "\ntwo\r\n", "three"}},
      {"empty_pieces", {"", "x", "", "y"}},
      {"non_ascii", {"Gr\u00FC\u00DFe ", "\U0001F600", " \u00B7 fin"}},
      {"markdown_split_between_pieces", {"**bo", "ld** and `co", "de`"}},
      {"blocks",
       {"# Title\n\n- one\n- tw", "o\n\n| a | b |\n|---|---|\n| 1", " | 2 |\n\n```py\nx = 1\n",
        "```\n\nend"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageWidget card(LIGHT, "", "assistant", "", "m", {}, {}, 0, true);
    // The card starts in the loading state, and beginning the stream removes the "Thinking" text
    // before any piece has arrived.
    card.begin_stream();
    EXPECT_FALSE(card.is_loading());
    EXPECT_EQ(shown(card), "");
    QString expected;
    for (const QString& piece : c.pieces) {
      card.append_delta(piece);
      expected += piece;
      // The content grows at once with each piece and keeps it unchanged, including carriage
      // returns and empty pieces. Only the rendering may lag behind, which is why the shown text
      // is waited for further down.
      EXPECT_EQ(card.content(), expected);
    }
    // The reference renders the joined text in a single pass with the same look, so any difference
    // comes from rendering in steps.
    OfflineTextDocument reference;
    render_markdown(&reference, expected, markdown_look(LIGHT));
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown(card) == reference.toPlainText(); }, 2000))
        << shown(card).toStdString();
    // Captured before finishing, so the check below proves that the reader sees no jump in the
    // text when the stream ends.
    const QString live = shown(card);
    card.finish_stream();
    EXPECT_EQ(shown(card), live) << "the finished card shows what the live one did";
    EXPECT_EQ(card.content(), expected);
  }
}

TEST(MessageWidgetStream, OnlyTheLastBlockIsRenderedAgain) {
  MessageWidget card(LIGHT, "", "assistant", "", "m", {}, {}, 0, true);
  card.begin_stream();
  QString first;
  for (int i = 0; i < 40; ++i) first += QStringLiteral("word%1 ").arg(i);
  // The blank line closes the first paragraph. Later pieces can then change only the block that
  // begins with "Second".
  card.append_delta(first + "\n\n");
  card.append_delta("Second");
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown(card).endsWith("Second"); }, 2000));
  // The paragraph fills positions 0 up to kept - 1, without the trailing space that the loop
  // added. A change reported at kept or later therefore leaves its text alone.
  const int kept = int(first.trimmed().size());
  int earliest_change = INT_MAX;
  // Connected only after the first render has been waited for, since that one legitimately writes
  // from the start of the document. From here on, the smallest changed position is remembered.
  QObject::connect(
      card.browser()->document(), &QTextDocument::contentsChange,
      [&](int position, int, int) { earliest_change = std::min(earliest_change, position); });
  for (int i = 0; i < 50; ++i) {
    card.append_delta(QStringLiteral(" **piece%1**").arg(i));
    // The 60 ms pauses after pieces 0, 10, 20, 30 and 40 let pending renders run in the middle of
    // the stream. Without them the pieces could be gathered into one render at the end, and
    // rendering in steps would hardly be tested.
    QTest::qWait(i % 10 == 0 ? 60 : 0);
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown(card).endsWith("piece49"); }, 2000));
  EXPECT_GE(earliest_change, kept) << "the finished paragraph was rendered again";
  EXPECT_TRUE(shown(card).startsWith(first.trimmed() + "\nSecond piece0"));
}

TEST(MessageWidgetStream, FirstPieceStopsTheAnimation) {
  MessageWidget card(LIGHT, "", "assistant", "", "m", {}, {}, 0, true);
  // The guarded pointer turns null when the timer is deleted, so it can still be checked after the
  // card has let go of it.
  QPointer<QTimer> timer = card.findChild<QTimer*>();
  ASSERT_FALSE(timer.isNull());
  // No stream was begun explicitly: the first piece leaves the loading state by itself, and its
  // text is shown at once without waiting for a render.
  card.append_delta("Hi");
  EXPECT_FALSE(card.is_loading());
  EXPECT_EQ(shown(card), "Hi");
  EXPECT_TRUE(timer.isNull() || !timer->isActive());
  // A deferred deletion is carried out only once its event is delivered, and no event loop has run
  // so far. Sending those events directly lets the test confirm that the timer is really gone and
  // not just stopped.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(timer.isNull());
  card.append_delta(" there");  // later pieces keep the text, shown within the render interval
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown(card) == "Hi there"; }, 2000))
      << shown(card).toStdString();
}

TEST(MessageWidgetStream, FinishRendersMarkdownOnceOrSaysNoText) {
  MessageWidget card(LIGHT, "", "assistant", "", "m", {}, {}, 0, true);
  card.begin_stream();
  card.append_delta("**bold**");
  card.append_delta(" tail");
  // Called straight after the pieces, with no event loop in between, so finishing has to render
  // whatever is still pending before it returns.
  card.finish_stream(QJsonArray{source("t", "https://a.test")});
  EXPECT_EQ(shown(card), "bold tail");
  EXPECT_EQ(card.sources_button(), nullptr);  // the stored card lists the sources

  MessageWidget empty(LIGHT, "", "assistant", "", "m", {}, {}, 0, true);
  // Finishing a loading card that never received a piece must also end the loading state. The
  // reader then gets an italic note instead of an empty bubble.
  empty.finish_stream();
  EXPECT_FALSE(empty.is_loading());
  EXPECT_EQ(shown(empty), "(No text was returned.)");
  EXPECT_TRUE(any_fragment(empty.browser()->document(),
                           [](const QTextFragment& f) { return f.charFormat().fontItalic(); }));
}

// --- Sources ------------------------------------------------------------------------------------

TEST(MessageWidgetSources, LabelsEscapeAndFallBack) {
  struct Case {
    const char* name;
    QJsonValue source;
    QString html;
  };
  // The label falls back from the title to the address and then to the word "Source", with empty
  // and missing values treated alike and a value that is not an object treated as having neither.
  // Both the label and the address are escaped: q=1&r="2" becomes q=1&amp;r=&quot;2&quot;, so a
  // quote cannot end the attribute early.
  const std::vector<Case> cases{
      {"title_and_url", source("Qt docs", "https://doc.qt.io"),
       "<a href=\"https://doc.qt.io\">Qt docs</a>"},
      {"url_only", source({}, "https://a.test/x"),
       "<a href=\"https://a.test/x\">https://a.test/x</a>"},
      {"empty_title", source("", "https://a.test"),
       "<a href=\"https://a.test\">https://a.test</a>"},
      {"neither", source({}, {}), "<a href=\"\">Source</a>"},
      {"both_empty", source("", ""), "<a href=\"\">Source</a>"},
      {"not_an_object", QJsonValue(42), "<a href=\"\">Source</a>"},
      {"escaped", source("<b>A & B</b>", "https://a.test/?q=1&r=\"2\""),
       "<a href=\"https://a.test/?q=1&amp;r=&quot;2&quot;\">&lt;b&gt;A &amp; B&lt;/b&gt;</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source_link_html(c.source), c.html);
  }
  EXPECT_EQ(source_link_html(source("Qt docs", "https://doc.qt.io"), "#818CF8"),
            "<a href=\"https://doc.qt.io\" style=\"color:#818CF8;\">Qt docs</a>");
}

TEST(MessageWidgetSources, SectionTogglesAndListsInOrder) {
  // The middle source has neither title nor address, yet it still counts towards the "3" and keeps
  // its row, so the list stays in step with the array.
  const QJsonArray sources{source("First <one>", "https://one.test"), source({}, {}),
                           source({}, "https://three.test")};
  MessageWidget card(LIGHT, "a", "assistant", "text", "", sources);
  ASSERT_NE(card.sources_button(), nullptr);
  ASSERT_NE(card.sources_frame(), nullptr);
  EXPECT_EQ(card.sources_button()->text(), QStringLiteral("Sources (3)  \u25B8"));
  EXPECT_TRUE(card.sources_button()->isCheckable());
  // The card is never shown here, so isVisible would be false whatever the button does. isHidden
  // reports the frame's own state and works without a window.
  EXPECT_TRUE(card.sources_frame()->isHidden());

  const auto labels = card.sources_frame()->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 3);
  EXPECT_EQ(labels[0]->text(),
            "<a href=\"https://one.test\" style=\"color:#4F46E5;\">First &lt;one&gt;</a>");
  EXPECT_EQ(labels[1]->text(), "<a href=\"\" style=\"color:#4F46E5;\">Source</a>");
  EXPECT_EQ(labels[2]->text(),
            "<a href=\"https://three.test\" style=\"color:#4F46E5;\">https://three.test</a>");
  EXPECT_TRUE(labels[0]->wordWrap());

  card.sources_button()->click();
  EXPECT_FALSE(card.sources_frame()->isHidden());
  EXPECT_EQ(card.sources_button()->text(), QStringLiteral("Sources (3)  \u25BE"));
  card.sources_button()->click();
  EXPECT_TRUE(card.sources_frame()->isHidden());
  EXPECT_EQ(card.sources_button()->text(), QStringLiteral("Sources (3)  \u25B8"));

  // Links are drawn in the theme's accent, so they stay readable on dark cards: Qt's rich
  // text would draw them in the default link blue, whatever the label's palette says.
  for (const Palette* theme : {&LIGHT, &DARK}) {
    MessageWidget themed(*theme, "a", "assistant", "text", "", sources);
    themed.show();
    // The section starts collapsed, so it is opened and the events are processed before the labels
    // are captured; they need their final size first.
    themed.sources_button()->click();
    QCoreApplication::processEvents();
    const QColor accent(theme->value("accent"));
    for (QLabel* label : themed.sources_frame()->findChildren<QLabel*>()) {
      const QImage image = label->grab().toImage();
      int accent_pixels = 0;
      int default_blue_pixels = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          const QColor pixel = image.pixelColor(x, y);
          // Smoothed glyph edges blend with the background, so only fully covered pixels match
          // exactly. One is enough for the accent, while the default blue must not appear at all.
          if (pixel.rgb() == accent.rgb()) ++accent_pixels;
          if (pixel.rgb() == QColor(0, 0, 255).rgb()) ++default_blue_pixels;
        }
      }
      EXPECT_GT(accent_pixels, 0) << label->text().toStdString();
      EXPECT_EQ(default_blue_pixels, 0) << label->text().toStdString();
    }
  }

  MessageWidget none(LIGHT, "a", "assistant", "text");
  EXPECT_EQ(none.sources_button(), nullptr);
  EXPECT_EQ(none.sources_frame(), nullptr);
}

// Records the addresses the card hands to the system browser: the URL handler is invoked
// through the inherited setSource slot, which ends in doSetSource.
class UrlRecorder : public QTextBrowser {
 public:
  QList<QUrl> opened;

 protected:
  // setSource itself is not virtual, so the recording is done in the virtual function it calls.
  // The base version is not called, so the recorder notes the address without loading anything.
  void doSetSource(const QUrl& url, QTextDocument::ResourceType) override { opened.append(url); }
};

TEST(MessageWidgetSources, OnlyWebLinksReachTheSystemBrowser) {
  UrlRecorder recorder;
  // The schemes that must be refused are registered as well. If the card let one through, it would
  // show up as an extra entry in the recorder instead of going unnoticed or starting a program.
  for (const char* scheme : {"http", "https", "file", "javascript", "mailto", "ftp"}) {
    QDesktopServices::setUrlHandler(scheme, &recorder, "setSource");
  }
  const QJsonArray sources{source("web", "https://ok.test/a"),
                           source("local", "file:///etc/passwd"),
                           source("script", "javascript:alert(1)"), source({}, {})};
  MessageWidget card(LIGHT, "a", "assistant", "[md](http://md.test) [f](file:///etc/hosts)", "",
                     sources);
  for (QLabel* label : card.sources_frame()->findChildren<QLabel*>()) {
    // Splitting at the double quotes makes field 1 the value of the href attribute, which comes
    // first in the label. The source without an address gives an empty string, so an empty link is
    // tried too.
    const QString href = label->text().section('"', 1, 1);
    emit label->linkActivated(href);
  }
  // The signals are emitted directly in place of mouse clicks, so the test does not depend on
  // where the text is drawn.
  emit card.browser()->anchorClicked(QUrl("http://md.test"));
  emit card.browser()->anchorClicked(QUrl("file:///etc/hosts"));
  emit card.browser()->anchorClicked(QUrl("relative.md"));
  // Four labels and three anchors were activated, and only the two web addresses may arrive, in
  // the order they were activated.
  ASSERT_EQ(recorder.opened.size(), 2);
  EXPECT_EQ(recorder.opened[0], QUrl("https://ok.test/a"));
  EXPECT_EQ(recorder.opened[1], QUrl("http://md.test"));
  // The card never navigates to what was clicked.
  EXPECT_EQ(shown(card), "md f");
  for (const char* scheme : {"http", "https", "file", "javascript", "mailto", "ftp"}) {
    // Handlers belong to the whole process and not to one test, so every registration above is
    // matched by a removal. The two scheme lists have to stay the same.
    QDesktopServices::unsetUrlHandler(scheme);
  }
}

TEST(MessageWidgetSources, OpenableLinks) {
  const std::vector<std::pair<QString, bool>> cases{
      {"https://a.test", true},
      {"HTTP://A.TEST/x", true},
      {"http://", false},
      {"file:///etc/passwd", false},
      {"ftp://a.test", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"a.test/path", false},
  };
  for (const auto& [text, openable] : cases) {
    EXPECT_EQ(is_openable_link(QUrl(text)), openable) << text.toStdString();
  }
}
