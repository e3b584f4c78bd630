// The conversation area: inserting, rendering, removing and clearing message cards.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLayoutItem>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "client/ui/cards/message_widget.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {
namespace {

// Deferred cards within this many view heights above and below the view are built, so the
// reader never scrolls onto an unbuilt card.
constexpr int REALIZE_MARGIN_VIEWS = 1;
// Built cards rarely match their estimate; a few rounds settle the cards the view then covers.
constexpr int REALIZE_ROUNDS = 6;
// Cards in the view are built at once; those in the margin around it only while the turn has
// taken less than this, the rest at the next turns, so scrolling never waits for a whole margin.
constexpr qint64 REALIZE_TURN_BUDGET_MS = 8;

void drop_widget(QWidget* widget) {
  widget->hide();
  widget->deleteLater();
}

}  // namespace

void PelloraMainWindow::_clear_message_area() {
  _conversation.anchor_to_bottom = false;
  while (_conversation.messages_layout->count() > 1) {
    QLayoutItem* item = _conversation.messages_layout->takeAt(0);
    if (QWidget* widget = item->widget()) drop_widget(widget);
    delete item;
  }
  _duvizircation.clarify_runtime_widgets.clear();
  _pages.reset();  // the spacers went with the other items
}

void PelloraMainWindow::_insert_message_widget(QWidget* card) {
  _conversation.chat_body_stack->setCurrentWidget(_conversation.scroll);
  _conversation.messages_layout->insertWidget(_conversation.messages_layout->count() - 1, card);
  _scroll_bottom();
  _schedule_reading_order();
}

MessageWidget* PelloraMainWindow::_build_saved_card(const MessageRow& row) {
  // Deferred like the cards of an opened chat: built once it has its place and width, so a long
  // answer's Markdown is laid out once instead of once per width it passes through.
  const QMargins margins = _conversation.messages_layout->contentsMargins();
  const int width = _conversation.scroll->viewport()->width() - margins.left() - margins.right();
  auto* card = new MessageWidget(MessageWidget::Deferred{}, theme, row.id, row.role, row.content,
                                 row.model, row.sources, row.variants, row.active_variant,
                                 MessageWidget::estimated_height(row.role, row.content, width),
                                 _conversation.scroll_content);
  card->set_notice(row.notice);
  card->setProperty(PAGED_SEQUENCE_PROPERTY, row.sequence);
  connect(card, &MessageWidget::edit_requested, this, &PelloraMainWindow::edit_message);
  connect(card, &MessageWidget::regenerate_requested, this, &PelloraMainWindow::regenerate_message);
  connect(card, &MessageWidget::variant_requested, this, &PelloraMainWindow::change_variant);
  _decorate_saved_card(card, row);
  return card;
}

MessageWidget* PelloraMainWindow::_render_saved_message(const MessageRow& row) {
  MessageWidget* card = _build_saved_card(row);
  _insert_message_widget(card);
  card->show();
  _schedule_realize();
  return card;
}

void PelloraMainWindow::_render_saved_messages(std::vector<MessageRow> rows) {
  if (rows.empty()) return;
  _conversation.chat_body_stack->setCurrentWidget(_conversation.scroll);
  connect(_conversation.scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
          &PelloraMainWindow::_schedule_realize, Qt::UniqueConnection);
  // Every card exists at once, in order, as a light frame; each builds its widgets and lays
  // out its Markdown only when it comes near the view.
  // Showing a card in a shown list lays the whole list out again; with the layout off until the
  // last card is in, the list is laid out once instead of once per card.
  _conversation.scroll_content->setUpdatesEnabled(false);
  _conversation.messages_layout->setEnabled(false);
  for (const MessageRow& row : rows) {
    MessageWidget* card = _build_saved_card(row);
    _conversation.messages_layout->insertWidget(_conversation.messages_layout->count() - 1, card);
    card->show();
  }
  _conversation.messages_layout->setEnabled(true);
  _conversation.messages_layout->invalidate();
  _conversation.scroll_content->setUpdatesEnabled(true);
  // The chat opens at its newest message until the first cards are built.
  _conversation.bottom_distance = 0;
  _conversation.anchor_to_bottom = true;
  _scroll_bottom();
  _schedule_realize();
  _schedule_reading_order();
}

void PelloraMainWindow::_schedule_realize() {
  if (_conversation.realize_scheduled) return;
  _conversation.realize_scheduled = true;
  // Layout-dependent: the cards have their places only after this turn's layout requests.
  QTimer::singleShot(0, this, &PelloraMainWindow::_realize_cards_near_view);
}

void PelloraMainWindow::_realize_cards_near_view() {
  _conversation.realize_scheduled = false;
  // A hidden list has no view to fill; showing it changes the scroll range, which asks again.
  if (!_conversation.scroll->isVisible()) return;
  QScrollBar* bar = _conversation.scroll->verticalScrollBar();
  auto settle_layout = [this] {
    _conversation.messages_layout->activate();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  };
  struct Pending {
    MessageWidget* card;
    int old_height;
    bool above_view;
    int distance;  // from the view, in pixels; 0 in it
  };
  std::vector<Pending> pending;
  bool paged = false;
  bool more = false;
  QElapsedTimer turn;
  turn.start();
  for (int round = 0; round < REALIZE_ROUNDS && !more; ++round) {
    settle_layout();
    if (_conversation.anchor_to_bottom) bar->setValue(bar->maximum());
    // A long chat first reads the pages near the view and drops the cards far from it.
    paged = _page_saved_messages();
    const int top = bar->value();
    const int view = std::max(1, _conversation.scroll->viewport()->height());
    const int from = top - REALIZE_MARGIN_VIEWS * view;
    const int to = top + (1 + REALIZE_MARGIN_VIEWS) * view;
    pending.clear();
    for (int i = 0; i < _conversation.messages_layout->count(); ++i) {
      auto* card = qobject_cast<MessageWidget*>(_conversation.messages_layout->itemAt(i)->widget());
      if (card == nullptr || card->is_built()) continue;
      const QRect place = card->geometry();
      if (place.bottom() < from || place.top() > to) continue;
      const int distance = std::max({0, top - place.bottom(), place.top() - (top + view)});
      pending.push_back({card, place.height(), place.bottom() < top, distance});
    }
    // The view first, then outwards.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return a.distance < b.distance; });
    if (pending.empty()) {
      if (paged) continue;
      break;
    }
    const bool at_bottom =
        !_follow.holding() && (_conversation.anchor_to_bottom || top >= bar->maximum());
    _conversation.messages_layout->setEnabled(false);
    for (const Pending& p : pending) {
      if (p.distance > 0 && turn.elapsed() >= REALIZE_TURN_BUDGET_MS) {
        more = true;
        break;
      }
      p.card->ensure_built();
    }
    _schedule_reading_order();
    _conversation.messages_layout->setEnabled(true);
    _conversation.messages_layout->invalidate();
    settle_layout();
    // Cards above the view grew or shrank: move the view with them, so the text being read
    // stays where it is.
    int shift = 0;
    for (const Pending& p : pending) {
      if (p.above_view) shift += p.card->height() - p.old_height;
    }
    if (at_bottom) {
      bar->setValue(bar->maximum());
    } else if (shift != 0) {
      bar->setValue(top + shift);
    }
  }
  // Cards of the margin still to build, and pages still coming near the view, wait for the next
  // turn, so no turn grows long; an opening chat stays at its end until they are done.
  if (more || paged) {
    _schedule_realize();
    if (more) return;
  }
  _conversation.anchor_to_bottom = false;
}

void PelloraMainWindow::_keep_bottom_distance() {
  // While a chat opens, keep the view at its bottom however the cards above change height.
  if (_conversation.anchor_to_bottom) {
    QScrollBar* bar = _conversation.scroll->verticalScrollBar();
    _conversation.adjusting_scroll = true;
    bar->setValue(bar->maximum() - _conversation.bottom_distance);
    _conversation.adjusting_scroll = false;
  }
  // A new range (a resize, cards added or removed) may bring unbuilt cards into view.
  _schedule_realize();
}

void PelloraMainWindow::_scroll_bottom() {
  ++_conversation.bottom_scrolls_queued;
  const bool hold = _follow.queue_scroll();
  // Going to the end is following it, from now on: an answer that ends before this scroll runs
  // must not hold the view where it was.
  if (!hold) _follow.follow();
  const int moves = _follow.reader_moves();
  QTimer::singleShot(40, this, [this, hold, moves] {
    // A reader who moved the view since keeps the place they moved to.
    const bool moved = _follow.reader_moves() != moves;
    if (hold && !moved) _release_held_place();
    // A chat opened from a search result goes to its match instead, once its opening is done.
    if (--_conversation.bottom_scrolls_queued > 0 && _reveal_pending()) return;
    if (_reveal_pending()) return _finish_reveal();
    if (moved) return;
    QScrollBar* bar = _conversation.scroll->verticalScrollBar();
    // An answer that ends while the reader is scrolled up leaves them where they are.
    bar->setValue(hold ? _follow.held_scroll_value() : bar->maximum());
  });
}

void PelloraMainWindow::_remove_widget(QWidget* card) {
  if (!card) return;
  _conversation.messages_layout->removeWidget(card);
  _duvizircation.clarify_runtime_widgets.removeAll(card);
  drop_widget(card);
}

}  // namespace pellora::client
