// The conversation's reading order: Tab through the cards top to bottom, and the cards'
// positions for their buttons' descriptions. Cards build their buttons when they near the view,
// so the order Qt would take (creation) differs from the order they read in.
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "client/ui/cards/message_widget.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

namespace {

bool takes_tab(const QWidget* widget) {
  return (widget->focusPolicy() & Qt::TabFocus) != 0;
}

// A long chat's cards change at every step of a scroll; the walk through the window's focus
// chain then runs at most this often instead of in every step.
constexpr int PAGED_READING_ORDER_DELAY_MS = 100;

}  // namespace

void PelloraMainWindow::_schedule_reading_order() {
  if (_conversation.reading_order_scheduled) return;
  _conversation.reading_order_scheduled = true;
  QTimer::singleShot(_pages.active ? PAGED_READING_ORDER_DELAY_MS : 0, this,
                     &PelloraMainWindow::_order_cards_for_reading);
}

void PelloraMainWindow::_order_cards_for_reading() {
  _conversation.reading_order_scheduled = false;
  QList<QWidget*> cards_in_order;
  // A long chat's cards count the messages its spacers stand in for.
  qint64 position = _pages.active ? _pages.above : 0;
  for (int i = 0; i < _conversation.messages_layout->count(); ++i) {
    QWidget* card = _conversation.messages_layout->itemAt(i)->widget();
    if (!card) continue;
    if (card == _pages.bottom_spacer) position += _pages.below;
    if (auto* message = qobject_cast<MessageWidget*>(card))
      set_card_position(*message, static_cast<int>(++position));
    if (takes_tab(card)) cards_in_order.append(card);
    for (QWidget* child : card->findChildren<QWidget*>()) {
      if (takes_tab(child)) cards_in_order.append(child);
    }
  }
  if (cards_in_order.isEmpty()) return;

  // The window's chain without the cards, and the cards put back after the conversation's view
  // (or after the top bar's last control when the view takes no Tab).
  QList<QWidget*> chain;
  QWidget* anchor = takes_tab(_conversation.scroll) ? static_cast<QWidget*>(_conversation.scroll)
                                                    : static_cast<QWidget*>(_top_bar.web_toggle);
  qsizetype insert_at = -1;
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
    if (!takes_tab(w) || _conversation.scroll_content->isAncestorOf(w)) continue;
    chain.append(w);
    if (w == anchor) insert_at = chain.size();
  }
  if (insert_at < 0) insert_at = chain.size();
  for (qsizetype i = 0; i < cards_in_order.size(); ++i) chain.insert(insert_at + i, cards_in_order[i]);

  // Moves only what is out of place, so a chat whose order already holds costs one walk.
  for (qsizetype i = 0; i + 1 < chain.size(); ++i) {
    QWidget* next = chain[i]->nextInFocusChain();
    while (next && next != chain[i + 1] && !takes_tab(next)) next = next->nextInFocusChain();
    if (next != chain[i + 1]) QWidget::setTabOrder(chain[i], chain[i + 1]);
  }
}

}  // namespace pellora::client
