#include "client/ui/widgets/jump_to_latest_button.h"

#include <QEvent>
#include <QScrollArea>

namespace pellora::client {

namespace {
constexpr int BOTTOM_GAP = 12;
}

JumpToLatestButton::JumpToLatestButton(QScrollArea* area)
    : QPushButton(QString::fromUtf8("Jump to latest \u2193"), area), _viewport(area->viewport()) {
  setObjectName("JumpToLatest");
  setCursor(Qt::PointingHandCursor);
  setToolTip("Go to the newest message and follow the answer");
  hide();
  _viewport->installEventFilter(this);
}

bool JumpToLatestButton::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _viewport && event->type() == QEvent::Resize) _place();
  return QPushButton::eventFilter(watched, event);
}

void JumpToLatestButton::_place() {
  adjustSize();
  if (!_viewport) return;
  const QRect view = _viewport->geometry();
  move(view.center().x() - width() / 2, view.bottom() - height() - BOTTOM_GAP);
  raise();
}

}  // namespace pellora::client
