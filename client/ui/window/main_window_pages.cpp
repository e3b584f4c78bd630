// A long chat a page at a time: the stored cards near the view exist, read from the store by
// the chat's sequence index as the reader comes near them and dropped far from them; two
// spacers stand in for the rest, so the scroll bar spans the whole chat.
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLayoutItem>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "client/ui/cards/message_widget.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {
namespace {

// A chat of up to this many messages is shown whole, every card at once.
constexpr qint64 WHOLE_CHAT_ROWS = 500;
// The newest page of a longer chat, and each page read after it.
constexpr int OPEN_PAGE_ROWS = 40;
constexpr int PAGE_ROWS = 30;
// Pages are read while the shown cards end less than this many view heights from the view,
// and cards further away than DROP_MARGIN_VIEWS are dropped (between the two, nothing moves,
// so a reader scrolling to and fro does not read and drop the same page again and again).
constexpr int LOAD_MARGIN_VIEWS = 2;
constexpr int DROP_MARGIN_VIEWS = 5;
// The spacers and cards together stay well inside the largest height a widget may take.
constexpr qint64 MAX_PAGED_HEIGHT = 12'000'000;
constexpr int MIN_ROW_HEIGHT = 24;

void settle(QVBoxLayout* layout) {
  layout->activate();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

QWidget* make_spacer(QWidget* parent) {
  auto* spacer = new QWidget(parent);
  spacer->setObjectName("PagedSpacer");
  spacer->setAttribute(Qt::WA_TransparentForMouseEvents);
  spacer->setFocusPolicy(Qt::NoFocus);
  spacer->setFixedHeight(0);
  return spacer;
}

// A card about to be dropped hands the keyboard focus to the conversation's view: left to Qt,
// the focus would move on to the next card and scroll the view to it.
void give_up_focus(QWidget* card, QScrollArea* scroll) {
  QWidget* focused = QApplication::focusWidget();
  if (focused != nullptr && (focused == card || card->isAncestorOf(focused))) {
    scroll->setFocus(Qt::OtherFocusReason);
  }
}

}  // namespace

bool PelloraMainWindow::_show_saved_messages(const QString& chat_id) {
  _pages.reset();
  const qint64 count = db->message_count(chat_id);
  if (count == 0) return false;
  if (count <= WHOLE_CHAT_ROWS) {
    _render_saved_messages(db->messages(chat_id));
    return true;
  }
  std::vector<MessageRow> rows = db->messages_before(chat_id, std::nullopt, OPEN_PAGE_ROWS);
  if (rows.empty()) return false;
  // One height for every message not shown: the newest page's average, so the scroll bar's
  // thumb sits about right; flattened when the chat is too long for the list's largest height.
  const QMargins margins = _conversation.messages_layout->contentsMargins();
  const int width = _conversation.scroll->viewport()->width() - margins.left() - margins.right();
  qint64 sum = 0;
  for (const MessageRow& row : rows)
    sum += MessageWidget::estimated_height(row.role, row.content, width);
  const qint64 average = sum / static_cast<qint64>(rows.size());
  _pages.row_height = static_cast<int>(
      std::max<qint64>(MIN_ROW_HEIGHT, std::min<qint64>(average, MAX_PAGED_HEIGHT / count)));
  _pages.active = true;
  _pages.chat_id = chat_id;
  _pages.end_sequence = rows.back().sequence;
  _pages.first_sequence = rows.front().sequence;
  _pages.last_sequence = rows.back().sequence;
  _pages.above = count - static_cast<qint64>(rows.size());
  _pages.below = 0;
  _pages.paged = static_cast<int>(rows.size());
  _pages.top_spacer = make_spacer(_conversation.scroll_content);
  _pages.bottom_spacer = make_spacer(_conversation.scroll_content);
  QVBoxLayout* layout = _conversation.messages_layout;
  layout->insertWidget(layout->count() - 1, _pages.top_spacer);
  _render_saved_messages(std::move(rows));
  layout->insertWidget(layout->count() - 1, _pages.bottom_spacer);
  _size_page_spacers();
  return true;
}

void PelloraMainWindow::_size_page_spacers() {
  _pages.top_spacer->setFixedHeight(static_cast<int>(_pages.above * _pages.row_height));
  _pages.bottom_spacer->setFixedHeight(static_cast<int>(_pages.below * _pages.row_height));
}

MessageWidget* PelloraMainWindow::_paged_card(int index) const {
  // The paged cards are the layout's items 1 to paged; the top spacer is item 0.
  QLayoutItem* item = _conversation.messages_layout->itemAt(1 + index);
  return item ? qobject_cast<MessageWidget*>(item->widget()) : nullptr;
}

void PelloraMainWindow::_insert_paged_rows(int at, const std::vector<MessageRow>& rows) {
  QVBoxLayout* layout = _conversation.messages_layout;
  layout->setEnabled(false);
  int index = 1 + at;
  for (const MessageRow& row : rows) {
    MessageWidget* card = _build_saved_card(row);
    layout->insertWidget(index++, card);
    card->show();
  }
  layout->setEnabled(true);
  layout->invalidate();
  _pages.paged += static_cast<int>(rows.size());
}

void PelloraMainWindow::_drop_paged_card(int index) {
  MessageWidget* card = _paged_card(index);
  if (card == nullptr) return;
  give_up_focus(card, _conversation.scroll);
  _conversation.messages_layout->removeWidget(card);
  card->hide();
  card->deleteLater();
  --_pages.paged;
}

qint64 PelloraMainWindow::_paged_sequence(int index) const {
  const MessageWidget* card = _paged_card(index);
  return card ? card->property(PAGED_SEQUENCE_PROPERTY).toLongLong() : 0;
}

void PelloraMainWindow::_move_saved_pages_to(qint64 position) {
  if (!_pages.active) return;
  const qint64 total = _pages.total();
  position = std::clamp<qint64>(position, 0, std::max<qint64>(0, total - 1));
  std::vector<MessageRow> rows = db->messages_at(_pages.chat_id, position, PAGE_ROWS);
  std::erase_if(rows, [&](const MessageRow& row) { return row.sequence > _pages.end_sequence; });
  if (rows.empty()) return;
  QVBoxLayout* layout = _conversation.messages_layout;
  layout->setEnabled(false);
  while (_pages.paged > 0 && _paged_card(0) != nullptr) _drop_paged_card(0);
  _pages.paged = 0;
  layout->setEnabled(true);
  _insert_paged_rows(0, rows);
  _pages.above = position;
  _pages.below = std::max<qint64>(0, total - position - static_cast<qint64>(rows.size()));
  _pages.first_sequence = rows.front().sequence;
  _pages.last_sequence = rows.back().sequence;
  _size_page_spacers();
  _schedule_reading_order();
  settle(layout);
}

bool PelloraMainWindow::_page_saved_messages() {
  if (!_pages.active || _pages.top_spacer == nullptr) return false;
  QScrollBar* bar = _conversation.scroll->verticalScrollBar();
  QVBoxLayout* layout = _conversation.messages_layout;
  const int top = bar->value();
  const int view = std::max(1, _conversation.scroll->viewport()->height());
  const int bottom = top + view;
  const bool at_bottom =
      !_follow.holding() && (_conversation.anchor_to_bottom || top >= bar->maximum());
  const int shown_top = _pages.top_spacer->geometry().bottom() + 1;
  const int shown_bottom = _pages.bottom_spacer->y();
  const int below_end = _pages.bottom_spacer->geometry().bottom() + 1;

  // The view lies far inside a spacer (the thumb was dragged, or the chat was read from
  // elsewhere): the cards there are read at once instead of page by page up to them.
  if (_pages.above > 0 && bottom < shown_top - LOAD_MARGIN_VIEWS * view) {
    const int into = std::max(0, top - _pages.top_spacer->y());
    _move_saved_pages_to(std::max<qint64>(0, into / _pages.row_height - 1));
    return true;
  }
  if (_pages.below > 0 && top > shown_bottom + LOAD_MARGIN_VIEWS * view) {
    const qint64 first_below = _pages.above + _pages.paged;
    const qint64 position = top >= below_end
                                ? _pages.total() - OPEN_PAGE_ROWS
                                : first_below + (top - shown_bottom) / _pages.row_height - 1;
    _move_saved_pages_to(std::max<qint64>(first_below - 1, position));
    if (at_bottom) bar->setValue(bar->maximum());
    return true;
  }

  // The first card in view keeps its place on screen whatever changes above it.
  QPointer<QWidget> anchor;
  int anchor_offset = 0;
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* widget = layout->itemAt(i)->widget();
    if (widget == nullptr || widget == _pages.top_spacer || widget == _pages.bottom_spacer)
      continue;
    if (widget->geometry().bottom() >= top) {
      anchor = widget;
      anchor_offset = widget->y() - top;
      break;
    }
  }

  bool changed = false;
  layout->setEnabled(false);
  // Far above the view: dropped into the top spacer.
  while (_pages.paged > 1) {
    MessageWidget* card = _paged_card(0);
    if (card == nullptr || card->geometry().bottom() >= top - DROP_MARGIN_VIEWS * view) break;
    _drop_paged_card(0);
    ++_pages.above;
    _pages.first_sequence = _paged_sequence(0);
    changed = true;
  }
  // Far below it: dropped into the bottom spacer.
  while (_pages.paged > 1) {
    MessageWidget* card = _paged_card(_pages.paged - 1);
    if (card == nullptr || card->y() <= bottom + DROP_MARGIN_VIEWS * view) break;
    _drop_paged_card(_pages.paged - 1);
    ++_pages.below;
    _pages.last_sequence = _paged_sequence(_pages.paged - 1);
    changed = true;
  }
  layout->setEnabled(true);

  // Near the view: the next pages are read.
  if (_pages.above > 0 && shown_top > top - LOAD_MARGIN_VIEWS * view) {
    const std::vector<MessageRow> rows =
        db->messages_before(_pages.chat_id, _pages.first_sequence, PAGE_ROWS);
    if (!rows.empty()) {
      _insert_paged_rows(0, rows);
      _pages.above = std::max<qint64>(0, _pages.above - static_cast<qint64>(rows.size()));
      _pages.first_sequence = rows.front().sequence;
      changed = true;
    } else {
      _pages.above = 0;  // the store holds fewer than counted: the spacer goes
      changed = true;
    }
  }
  if (_pages.below > 0 && shown_bottom < bottom + LOAD_MARGIN_VIEWS * view) {
    std::vector<MessageRow> rows =
        db->messages_after(_pages.chat_id, _pages.last_sequence, PAGE_ROWS);
    std::erase_if(rows, [&](const MessageRow& row) { return row.sequence > _pages.end_sequence; });
    if (!rows.empty()) {
      _insert_paged_rows(_pages.paged, rows);
      _pages.below = std::max<qint64>(0, _pages.below - static_cast<qint64>(rows.size()));
      _pages.last_sequence = rows.back().sequence;
    } else {
      _pages.below = 0;
    }
    changed = true;
  }
  if (!changed) return false;
  _size_page_spacers();
  layout->invalidate();
  settle(layout);
  _schedule_reading_order();
  if (at_bottom) {
    bar->setValue(bar->maximum());
  } else if (anchor) {
    bar->setValue(anchor->y() - anchor_offset);
  }
  return true;
}

bool PelloraMainWindow::_show_saved_message(const QString& message_id) {
  if (!_pages.active) return false;
  const auto row = db->message(message_id);
  if (!row || row->chat_id != _pages.chat_id || row->sequence > _pages.end_sequence) return false;
  // A few messages before it come too, so the text leading to the match shows above it.
  _move_saved_pages_to(std::max<qint64>(0, db->message_count(_pages.chat_id, row->sequence) - 2));
  return true;
}

void PelloraMainWindow::_show_newest_page() {
  if (!_pages.active || _pages.below == 0) return;
  _move_saved_pages_to(_pages.total() - OPEN_PAGE_ROWS);
}

}  // namespace pellora::client
