/*
 * Gives widgets the names, descriptions and alerts that a screen reader picks up, and makes Enter
 * press buttons. The naming helpers go through set_accessible(), which ignores a null widget, so
 * callers can pass on what they have. enter_presses() hangs an EnterClicks filter on a button, and
 * the button owns that filter from then on.
 */
#include "client/ui/access/accessible_names.h"

#include <QAccessible>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>

namespace pellora::client {

namespace {

class EnterClicks : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
          key->modifiers() == Qt::NoModifier) {
        // The cast holds because enter_presses() installs this filter on buttons alone.
        auto* button = static_cast<QAbstractButton*>(watched);
        if (button->isEnabled()) button->click();
        // The key is consumed even when the button is disabled, so it does not travel on to the
        // parent.
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

void set_accessible(QWidget* widget, const QString& name, const QString& description) {
  if (!widget) return;
  widget->setAccessibleName(name);
  // An empty description leaves the earlier one in place; it does not clear it.
  if (!description.isEmpty()) widget->setAccessibleDescription(description);
}

void enter_presses(QAbstractButton* button) {
  // The property marks a button that already has its filter, so repeated calls do not pile up
  // more.
  if (!button || button->property("pelloraEnterClicks").toBool()) return;
  button->setProperty("pelloraEnterClicks", true);
  button->installEventFilter(new EnterClicks(button));
}

QString chat_row_accessible_name(const QString& title, bool pinned) {
  return pinned ? title + QStringLiteral(", pinned") : title;
}

void announce(QWidget* widget, const QString& text) {
  if (!widget) return;
  // The event carries no text, so the description must be set before the alert goes out. It
  // replaces the description the widget had.
  widget->setAccessibleDescription(text);
  QAccessibleEvent event(widget, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

void name_scroll_bars(QAbstractScrollArea* area, const QString& name) {
  if (!area) return;
  set_accessible(area->verticalScrollBar(), name);
  set_accessible(area->horizontalScrollBar(), name + QStringLiteral(", sideways"));
}

void name_attachment_chip(QPushButton* chip, const QString& filename) {
  set_accessible(chip, "Remove attachment " + filename);
  enter_presses(chip);
}

}  // namespace pellora::client
