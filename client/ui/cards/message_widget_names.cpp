// What a screen reader hears for a message card and its controls.
#include <QEvent>
#include <QFrame>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QToolButton>

#include "client/ui/access/accessible_names.h"
#include "client/ui/cards/message_widget.h"

namespace pellora::client {

namespace {

// A source label holds one link: Enter, the keypad's Enter and Space open it, as on a button.
class KeysOpenLink : public QObject {
 public:
  // The label is the filter's parent, so the filter goes when its label does. It holds its own
  // copy of the link's target, which the signal has to carry.
  KeysOpenLink(QLabel* label, const QString& target) : QObject(label), _target(target) {}

 protected:
  // Runs ahead of the label's own key handling. Key presses that open the link are used up here;
  // other events go on to the base class, which lets them through.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad's Enter arrives with KeypadModifier set, so a test for no modifier alone would
    // miss it. Ctrl+Enter or Shift+Space fails here and stays free for other uses.
    const bool plain = key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier;
    if (!plain || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter &&
                   key->key() != Qt::Key_Space)) {
      return QObject::eventFilter(watched, event);
    }
    // Raises the label's own signal, so whatever is connected for a mouse click on the link
    // answers the keyboard too.
    emit static_cast<QLabel*>(watched)->linkActivated(_target);
    return true;
  }

 private:
  QString _target;
};

// Position and name are kept as dynamic properties on the card, so they can be set before its
// widgets are built and read again later. A position never set reads as 0, which counts as
// unknown.
constexpr char POSITION_PROPERTY[] = "pelloraCardPosition";
constexpr char READS_AS_PROPERTY[] = "pelloraCardReadsAs";
constexpr int FIRST_WORDS = 6;

// The opening words of a message, without Markdown's marks, for telling its buttons apart.
QString first_words(const QString& content) {
  QString plain = content;
  // The marks go wherever they stand, inside words too: "snake_case" becomes "snakecase".
  for (const QChar mark : {u'*', u'#', u'_', u'`', u'>', u'|'}) plain.remove(mark);
  const QStringList words = plain.simplified().split(u' ', Qt::SkipEmptyParts);
  if (words.isEmpty()) return QString();
  // "## What is **due** in May, and June?" has seven words once the marks are gone, so it gives
  // "What is due in May, and" with an ellipsis. A message of six words or fewer is given whole,
  // without one.
  QString opening = words.mid(0, FIRST_WORDS).join(u' ');
  if (words.size() > FIRST_WORDS) opening += QChar(0x2026);
  return opening;
}

// "message 3, your message “What is due in May?”": which message a button acts on.
QString which_message(const MessageWidget& card) {
  const int position = card.property(POSITION_PROPERTY).toInt();
  const QString kind =
      card.role() == QLatin1String("user") ? QStringLiteral("your message") : QStringLiteral("answer");
  QString text = QStringLiteral("message %1, %2").arg(position).arg(kind);
  const QString opening = first_words(card.content());
  // A message of nothing but marks or blanks has no opening words, and the empty quotes are left
  // out.
  if (!opening.isEmpty()) text += QStringLiteral(" \u201C%1\u201D").arg(opening);
  return text;
}

// A button the card does not have is skipped, so callers pass the getters' results unchecked. With
// `which` empty the brackets are dropped as well.
void describe(QWidget* button, const QString& what, const QString& which) {
  if (!button) return;
  button->setAccessibleDescription(which.isEmpty() ? what : what + QStringLiteral(" (") + which + u')');
}

// The buttons' descriptions name the message, once the card knows its place in the chat.
void describe_buttons(MessageWidget& card) {
  if (!card.is_built()) return;
  // Until a position above 0 is set, the descriptions say only what the buttons do.
  const QString which =
      card.property(POSITION_PROPERTY).toInt() > 0 ? which_message(card) : QString();
  describe(card.edit_button(), "Change this message and answer it again", which);
  describe(card.retry_button(), "Send the request again", which);
  describe(card.regenerate_button(), "Ask for another variant of this answer", which);
  // The tooltip is read before describe() can test for null, so the button needs its own check
  // here.
  describe(card.copy_button(), card.copy_button() ? card.copy_button()->toolTip() : QString(),
           which);
  const QString position = card.variant_label() ? card.variant_label()->text() : QString();
  describe(card.previous_variant_button(), "Variant " + position, which);
  describe(card.next_variant_button(), "Variant " + position, which);
  describe(card.sources_button(), "Show or hide the web sources of this answer", which);
  for (QToolButton* code : card.code_copy_buttons()) {
    describe(code, "Copy this code block", which);
  }
}

}  // namespace

// An unchanged position returns early and spares rebuilding the descriptions. On a card not built
// yet the position is only stored; name_message_card() picks it up later.
void set_card_position(MessageWidget& card, int position) {
  if (card.property(POSITION_PROPERTY).toInt() == position) return;
  card.setProperty(POSITION_PROPERTY, position);
  describe_buttons(card);
}

// The name has to be stored first, because name_message_card() reads it back from the property. An
// empty name brings back the names chosen by role.
void set_card_reads_as(MessageWidget& card, const QString& name) {
  card.setProperty(READS_AS_PROPERTY, name);
  name_message_card(card);
}

// Does nothing before the card is built, so it has to be called once the widgets exist. It can be
// called again when the variant or the sources change, as it reads the card's present state.
void name_message_card(MessageWidget& card) {
  if (!card.is_built()) return;
  const bool user = card.role() == QLatin1String("user");
  const QString reads_as = card.property(READS_AS_PROPERTY).toString();
  // The order decides: a name set from outside wins, then the user's role, and only then the error
  // state.
  if (!reads_as.isEmpty()) {
    set_accessible(&card, reads_as);
    set_accessible(card.browser(), reads_as);
  } else if (user) {
    set_accessible(&card, "Your message");
    set_accessible(card.browser(), "Your message");
  } else if (card.is_error()) {
    set_accessible(&card, "Error from Pellora AI");
    set_accessible(card.browser(), "Error");
  } else {
    set_accessible(&card, "Answer from Pellora AI");
    set_accessible(card.browser(), "Answer from Pellora AI");
  }
  // Has to follow the naming above, since it passes on the card's accessible name.
  name_scroll_bars(card.browser(), card.accessibleName());
  if (QPushButton* edit = card.edit_button()) {
    set_accessible(edit, "Edit message");
    enter_presses(edit);
  }
  if (QPushButton* retry = card.retry_button()) {
    set_accessible(retry, "Retry");
    enter_presses(retry);
  }
  if (QPushButton* regenerate = card.regenerate_button()) {
    set_accessible(regenerate, "Regenerate answer");
    enter_presses(regenerate);
  }
  const QString position = card.variant_label() ? card.variant_label()->text() : QString();
  if (QPushButton* previous = card.previous_variant_button()) {
    set_accessible(previous, "Previous variant");
    enter_presses(previous);
  }
  if (QLabel* label = card.variant_label()) {
    set_accessible(label, "Variant " + position);
  }
  if (QPushButton* next = card.next_variant_button()) {
    set_accessible(next, "Next variant");
    enter_presses(next);
  }
  if (QToolButton* sources = card.sources_button()) {
    set_accessible(sources, QStringLiteral("Sources (%1)").arg(card.sources().size()));
    enter_presses(sources);
    // Strong focus lets Tab reach the button as well as a click.
    sources->setFocusPolicy(Qt::StrongFocus);
  }
  if (QFrame* frame = card.sources_frame()) {
    const QList<QLabel*> links = frame->findChildren<QLabel*>();
    // Labels and sources are paired by index, so the frame's labels must stand in the order of the
    // sources. The shorter of the two lists ends the loop.
    for (qsizetype i = 0; i < links.size() && i < card.sources().size(); ++i) {
      const QJsonObject source = card.sources().at(i).toObject();
      QString title = source.value("title").toString();
      const QString url = source.value("url").toString();
      if (title.isEmpty()) title = url.isEmpty() ? QStringLiteral("Source") : url;
      set_accessible(links[i], "Source: " + title, url);
      links[i]->installEventFilter(new KeysOpenLink(links[i], url));
    }
  }
  // Comes last so that a position stored before the card was built reaches the buttons now.
  describe_buttons(card);
}

}  // namespace pellora::client
