// Recolouring a card in place (a theme change that keeps the card): the card then looks as one
// built in the new palette, whatever kind it is, and keeps its text and state.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>

#include "client/ui/cards/message_widget.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/style/theme.h"
#include "tests/client_ui/qt_test_app.h"

using namespace pellora::client;

namespace {

// Every inline style sheet and link text inside a widget, in child order.
QStringList looks(const QWidget& widget) {
  // Covers descendants at every depth but not the widget's own style sheet. The class name in each
  // entry makes a changed child type or order show up as a difference too.
  QStringList out;
  for (const QWidget* child : widget.findChildren<QWidget*>()) {
    out << child->metaObject()->className() + QStringLiteral(": ") + child->styleSheet();
    // Rich text in a label can carry link colours that its style sheet does not show.
    if (const auto* label = qobject_cast<const QLabel*>(child)) out << label->text();
  }
  return out;
}

struct CardCase {
  const char* name;
  QString id;
  QString role;
  QString content;
  // A card built with this set is finished with finish_stream() before it is compared.
  bool loading;
  bool error;
  QJsonArray sources;
};

TEST(CardRecolour, AMessageCardLooksAsIfBuiltInTheNewPalette) {
  const QJsonArray sources{QJsonObject{{"title", "Porto"}, {"url", "https://example.com/porto"}}};
  const CardCase cases[] = {
      {"stored user message", "m1", "user", "Hello", false, false, {}},
      {"stored answer with sources", "m2", "assistant", "**Hi**", false, false, sources},
      {"answer with links",
       "m3",
       "assistant",
       "See [Porto](https://example.com) or https://example.org",
       false,
       false,
       {}},
      {"error card", "", "assistant", "Backend error 502: down", false, true, {}},
      {"answer bubble of a session", "", "user", "In May", false, false, {}},
      {"finished live card", "", "assistant", "", true, false, {}},
  };
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.name);
    MessageWidget recoloured(DARK, c.id, c.role, c.content, "gpt-5.4", c.sources, {}, 0, c.loading,
                             c.error);
    // The stream is finished before the recolouring, so set_theme() is tried on a completed card;
    // the reference card below goes through the same step.
    if (c.loading) recoloured.finish_stream();
    // Taken before the palette changes, so the later comparison shows that recolouring left the
    // wording alone.
    const QString text = recoloured.browser()->toPlainText();
    recoloured.set_theme(LIGHT);
    MessageWidget built(LIGHT, c.id, c.role, c.content, "gpt-5.4", c.sources, {}, 0, c.loading,
                        c.error);
    if (c.loading) built.finish_stream();
    EXPECT_EQ(recoloured.theme(), LIGHT);
    EXPECT_EQ(looks(recoloured), looks(built));
    // Guards the equality above: if looks() picked up nothing that depends on the palette, the two
    // cards would match whether or not set_theme() worked.
    EXPECT_NE(looks(recoloured), looks(MessageWidget(DARK, c.id, c.role, c.content, "gpt-5.4",
                                                     c.sources, {}, 0, c.loading, c.error)));
    EXPECT_EQ(recoloured.browser()->toPlainText(), text);
    // Link colours live in the rendered text, not in a style sheet.
    EXPECT_EQ(recoloured.browser()->toHtml(), built.browser()->toHtml());
  }
}

// The palette is changed while the card has no content yet. set_theme() must only remember it, and
// ensure_built() then has to use LIGHT and not the DARK given to the constructor.
TEST(CardRecolour, ADeferredCardTakesTheNewPaletteWhenBuilt) {
  MessageWidget card(MessageWidget::Deferred{}, DARK, "m1", "assistant", "Text", "gpt-5.4", {}, {},
                     0, 80, nullptr);
  card.set_theme(LIGHT);
  // Recolouring must not force the build, or deferring the card would gain nothing.
  EXPECT_FALSE(card.is_built());
  card.ensure_built();
  const MessageWidget built(LIGHT, "m1", "assistant", "Text", "gpt-5.4");
  EXPECT_EQ(looks(card), looks(built));
}

// The typed text exists only in the field, so the field's text has to survive the change of
// palette. The colours are compared on the title label alone.
TEST(CardRecolour, AQuestionCardKeepsWhatWasTyped) {
  ClarifyQuestionWidget card(DARK, "Which dates?", {}, true, "", true, 2, 10);
  card.answer_field()->setText("In May");
  card.set_theme(LIGHT);
  const ClarifyQuestionWidget built(LIGHT, "Which dates?", {}, true, "", true, 2, 10);
  EXPECT_EQ(card.title_label()->styleSheet(), built.title_label()->styleSheet());
  // Shows that the title's style differs between palettes, without which the match with the LIGHT
  // card would prove nothing.
  EXPECT_NE(card.title_label()->styleSheet(),
            ClarifyQuestionWidget(DARK, "Which dates?", {}, true, "", true, 2, 10)
                .title_label()
                ->styleSheet());
  EXPECT_EQ(card.answer_field()->text(), "In May");
}

}  // namespace
