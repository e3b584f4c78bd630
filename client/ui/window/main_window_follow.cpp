// Following the newest text while an answer streams, and the "Jump to latest" control.
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "client/ui/widgets/jump_to_latest_button.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

namespace {
// Within this many pixels of the end counts as at the bottom.
constexpr int BOTTOM_SLACK = 8;
constexpr int FOLLOW_DELAY_MS = 40;
}  // namespace

void PelloraMainWindow::_install_follow() {
  _follow.jump_to_latest_button = new JumpToLatestButton(_conversation.scroll, _conversation.chat_page);
  connect(_follow.jump_to_latest_button, &QPushButton::clicked, this,
          &PelloraMainWindow::jump_to_latest);
  QScrollBar* bar = _conversation.scroll->verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, &PelloraMainWindow::_reading_place_changed);
  connect(bar, &QScrollBar::rangeChanged, this, &PelloraMainWindow::_reading_place_changed);
  // Only the reader's own moves trigger actions; the window's scrolls set values.
  connect(bar, &QScrollBar::actionTriggered, this, [this] { _follow.reader_acted(); });
}

void PelloraMainWindow::_reading_place_changed() {
  QScrollBar* bar = _conversation.scroll->verticalScrollBar();
  const bool at_bottom = bar->value() >= bar->maximum() - BOTTOM_SLACK;
  // While an ending answer's cards change under a reader who scrolled up, the view's moves are
  // not theirs: they keep reading where they were.
  // Nor is the range growing under a following reader before the view catches up.
  if (!_follow.reader_moved(bar->value(), at_bottom, sender() == bar)) return;
  // A reader who scrolls away takes the view over from an opening chat's pinning to the end.
  if (!at_bottom && sender() == bar) _conversation.anchor_to_bottom = false;
  _follow.jump_to_latest_button->setVisible(!at_bottom);
  if (!at_bottom) _follow.jump_to_latest_button->raise();
}

void PelloraMainWindow::_hold_place_if_reading() {
  // A reader who scrolled up keeps their place while the live card gives way to the stored one.
  _follow.hold_if_reading(_conversation.scroll->verticalScrollBar()->value());
}

void PelloraMainWindow::_release_held_place() {
  _follow.release_scroll();
}

void PelloraMainWindow::_follow_latest() {
  const bool hold = _follow.queue_scroll();
  const int moves = _follow.reader_moves();
  QTimer::singleShot(FOLLOW_DELAY_MS, this, [this, hold, moves] {
    // The reader moved since this scroll was asked for: where they went stands.
    if (_follow.reader_moves() != moves) return;
    if (hold) {
      _release_held_place();
      _conversation.scroll->verticalScrollBar()->setValue(_follow.held_scroll_value());
      return;
    }
    if (!_follow.following_latest() || _follow.holding()) return;
    QScrollBar* bar = _conversation.scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
  });
}

void PelloraMainWindow::jump_to_latest() {
  _follow.follow();
  _follow.stop_holding();
  // A long chat read far up shows its newest page again before the view goes there.
  _show_newest_page();
  QScrollBar* bar = _conversation.scroll->verticalScrollBar();
  bar->setValue(bar->maximum());
  _follow.jump_to_latest_button->hide();
  // Cards near the end may still be waiting to be built; the view stays at the end while they are.
  _schedule_realize();
}

}  // namespace pellora::client
