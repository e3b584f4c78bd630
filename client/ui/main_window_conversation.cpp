// The conversation area: inserting, rendering, removing and clearing message cards.
#include <QLayoutItem>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "client/ui/main_window.h"
#include "client/ui/message_widget.h"

namespace pellora::client {
namespace {

// A long chat shows this many of its newest cards at once; the older ones follow in batches of
// this size, one batch per turn of the event loop, so the window answers while they are built.
constexpr std::size_t EAGER_CARDS = 12;
constexpr std::size_t BACKFILL_BATCH = 10;
constexpr int BACKFILL_SETTLE_MS = 250;

void drop_widget(QWidget* widget) {
  widget->hide();
  widget->deleteLater();
}

}  // namespace

void PelloraMainWindow::_clear_message_area() {
  ++_render_generation;
  _backfill_rows.clear();
  _anchor_to_bottom = false;
  while (messages_layout->count() > 1) {
    QLayoutItem* item = messages_layout->takeAt(0);
    if (QWidget* widget = item->widget()) drop_widget(widget);
    delete item;
  }
  clarify_runtime_widgets.clear();
}

void PelloraMainWindow::_insert_message_widget(QWidget* card) {
  chat_body_stack->setCurrentWidget(scroll);
  messages_layout->insertWidget(messages_layout->count() - 1, card);
  _scroll_bottom();
}

MessageWidget* PelloraMainWindow::_build_saved_card(const MessageRow& row) {
  auto* card = new MessageWidget(theme, row.id, row.role, row.content, row.model, row.sources,
                                 row.variants, row.active_variant);
  connect(card, &MessageWidget::edit_requested, this, &PelloraMainWindow::edit_message);
  connect(card, &MessageWidget::regenerate_requested, this, &PelloraMainWindow::regenerate_message);
  connect(card, &MessageWidget::variant_requested, this, &PelloraMainWindow::change_variant);
  return card;
}

MessageWidget* PelloraMainWindow::_render_saved_message(const MessageRow& row) {
  MessageWidget* card = _build_saved_card(row);
  _insert_message_widget(card);
  return card;
}

void PelloraMainWindow::_render_saved_messages(std::vector<MessageRow> rows) {
  if (rows.empty()) return;
  chat_body_stack->setCurrentWidget(scroll);
  const std::size_t eager_from = rows.size() > EAGER_CARDS ? rows.size() - EAGER_CARDS : 0;
  // The newest cards first, at the end of the list, where the view opens.
  for (std::size_t i = eager_from; i < rows.size(); ++i) {
    messages_layout->insertWidget(messages_layout->count() - 1, _build_saved_card(rows[i]));
  }
  _bottom_distance = 0;
  _scroll_bottom();
  if (eager_from == 0) return;
  rows.resize(eager_from);
  _backfill_rows = std::move(rows);
  _anchor_to_bottom = true;
  const quint64 generation = _render_generation;
  QTimer::singleShot(0, this, [this, generation] { _backfill_saved_messages(generation); });
}

void PelloraMainWindow::_backfill_saved_messages(quint64 generation) {
  // A clear (another chat, a reload) since the batch was scheduled: its rows are gone.
  if (generation != _render_generation || _backfill_rows.empty()) return;
  const std::size_t from =
      _backfill_rows.size() > BACKFILL_BATCH ? _backfill_rows.size() - BACKFILL_BATCH : 0;
  // Older cards go above the ones already shown, in their order, at the top of the list.
  for (std::size_t i = from; i < _backfill_rows.size(); ++i) {
    messages_layout->insertWidget(static_cast<int>(i - from), _build_saved_card(_backfill_rows[i]));
  }
  _backfill_rows.resize(from);
  if (_backfill_rows.empty()) {
    // The last cards still fit their text heights in the next turns; keep the anchor meanwhile.
    QTimer::singleShot(BACKFILL_SETTLE_MS, this, [this, generation] {
      if (generation == _render_generation) _anchor_to_bottom = false;
    });
    return;
  }
  QTimer::singleShot(0, this, [this, generation] { _backfill_saved_messages(generation); });
}

void PelloraMainWindow::_keep_bottom_distance() {
  // While older cards are added above, keep the view where the reader is, measured from the
  // bottom, instead of letting the growing list push it down.
  if (!_anchor_to_bottom) return;
  QScrollBar* bar = scroll->verticalScrollBar();
  _adjusting_scroll = true;
  bar->setValue(bar->maximum() - _bottom_distance);
  _adjusting_scroll = false;
}

void PelloraMainWindow::_scroll_bottom() {
  QTimer::singleShot(40, this, [this] {
    QScrollBar* bar = scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
  });
}

void PelloraMainWindow::_remove_widget(QWidget* card) {
  if (!card) return;
  messages_layout->removeWidget(card);
  clarify_runtime_widgets.removeAll(card);
  drop_widget(card);
}

}  // namespace pellora::client
