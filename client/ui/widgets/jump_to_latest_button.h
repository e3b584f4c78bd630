#pragma once
// "Jump to latest": a small button floating at the bottom edge of the conversation's view, shown
// while the reader is scrolled away from the newest text. GUI thread only; a child of `host`
// (the widget holding the scroll area: a scroll area's own children are not in the
// accessibility tree), kept centred above the view's bottom edge.
#include <QPointer>
#include <QPushButton>

class QScrollArea;

namespace pellora::client {

class JumpToLatestButton : public QPushButton {
  Q_OBJECT

 public:
  JumpToLatestButton(QScrollArea* area, QWidget* host);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _place();

  // Held apart from the area: events can reach the filter while the area is being destroyed.
  QPointer<QWidget> _viewport;
};

}  // namespace pellora::client
