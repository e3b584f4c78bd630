/*
 * Keeps an initially hidden button floating over a scroll area's viewport. The constructor filters
 * the viewport's events, and each resize seen there places the button again in its parent's
 * coordinates.
 */
#include "client/ui/widgets/jump_to_latest_button.h"

#include <QEvent>
#include <QKeySequence>
#include <QScrollArea>

namespace pellora::client {

namespace {
constexpr int BOTTOM_GAP = 12;
}

JumpToLatestButton::JumpToLatestButton(QScrollArea* area, QWidget* host)
    : QPushButton(QString::fromUtf8("Jump to latest \u2193"), host), _viewport(area->viewport()) {
  setObjectName("JumpToLatest");
  setCursor(Qt::PointingHandCursor);
  // A shortcut of a button works only while the button shows, as the control itself does.
  setShortcut(QKeySequence(Qt::CTRL | Qt::Key_End));
  setToolTip("Go to the newest message and follow the answer (Ctrl+End)");
  setAccessibleName("Jump to latest");
  setAccessibleDescription("Go to the newest message and follow the answer (Ctrl+End)");
  hide();
  _viewport->installEventFilter(this);
}

bool JumpToLatestButton::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _viewport && event->type() == QEvent::Resize) _place();
  return QPushButton::eventFilter(watched, event);
}

void JumpToLatestButton::_place() {
  // Sizes the button to its text first, because the position below is computed from width() and
  // height().
  adjustSize();
  if (!_viewport) return;
  const QRect view(_viewport->mapTo(parentWidget(), QPoint(0, 0)), _viewport->size());
  // A 600 pixel wide view at x 0 has its centre at 299, so a 140 pixel wide button starts at 229.
  move(view.center().x() - width() / 2, view.bottom() - height() - BOTTOM_GAP);
  raise();
}

}  // namespace pellora::client
