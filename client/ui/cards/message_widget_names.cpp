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
  KeysOpenLink(QLabel* label, const QString& target) : QObject(label), _target(target) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool plain = key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier;
    if (!plain || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter &&
                   key->key() != Qt::Key_Space)) {
      return QObject::eventFilter(watched, event);
    }
    emit static_cast<QLabel*>(watched)->linkActivated(_target);
    return true;
  }

 private:
  QString _target;
};

}  // namespace

void name_message_card(MessageWidget& card) {
  if (!card.is_built()) return;
  const bool user = card.role() == QLatin1String("user");
  if (user) {
    set_accessible(&card, "Your message");
    set_accessible(card.browser(), "Your message");
  } else if (card.is_error()) {
    set_accessible(&card, "Error from Pellora AI");
    set_accessible(card.browser(), "Error");
  } else {
    set_accessible(&card, "Answer from Pellora AI");
    set_accessible(card.browser(), "Answer from Pellora AI");
  }
  if (QPushButton* edit = card.edit_button()) {
    set_accessible(edit, "Edit message", "Change this message and answer it again");
    enter_presses(edit);
  }
  if (QPushButton* retry = card.retry_button()) {
    set_accessible(retry, "Retry", "Send the request again");
    enter_presses(retry);
  }
  if (QPushButton* regenerate = card.regenerate_button()) {
    set_accessible(regenerate, "Regenerate answer", "Ask for another variant of this answer");
    enter_presses(regenerate);
  }
  const QString position = card.variant_label() ? card.variant_label()->text() : QString();
  if (QPushButton* previous = card.previous_variant_button()) {
    set_accessible(previous, "Previous variant", "Variant " + position);
    enter_presses(previous);
  }
  if (QLabel* label = card.variant_label()) {
    set_accessible(label, "Variant " + position);
  }
  if (QPushButton* next = card.next_variant_button()) {
    set_accessible(next, "Next variant", "Variant " + position);
    enter_presses(next);
  }
  if (QToolButton* sources = card.sources_button()) {
    set_accessible(sources, QStringLiteral("Sources (%1)").arg(card.sources().size()),
                   "Show or hide the web sources of this answer");
    enter_presses(sources);
    sources->setFocusPolicy(Qt::StrongFocus);
  }
  if (QFrame* frame = card.sources_frame()) {
    const QList<QLabel*> links = frame->findChildren<QLabel*>();
    for (qsizetype i = 0; i < links.size() && i < card.sources().size(); ++i) {
      const QJsonObject source = card.sources().at(i).toObject();
      QString title = source.value("title").toString();
      const QString url = source.value("url").toString();
      if (title.isEmpty()) title = url.isEmpty() ? QStringLiteral("Source") : url;
      set_accessible(links[i], "Source: " + title, url);
      links[i]->installEventFilter(new KeysOpenLink(links[i], url));
    }
  }
}

}  // namespace pellora::client
