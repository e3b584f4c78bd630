#include "client/ui/widgets/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

#include "client/ui/widgets/plain_text.h"

namespace pellora::client {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
  // Room for a few letters and the ellipsis; the layout gives more when there is more.
  const QSize hint = QLabel::minimumSizeHint();
  const int least = fontMetrics().horizontalAdvance(QStringLiteral("Wwww\u2026"));
  return {std::min(hint.width(), least), hint.height()};
}

bool ElidedLabel::event(QEvent* event) {
  // Set when asked, so every way the title changes is covered.
  if (event->type() == QEvent::ToolTip) setToolTip(plain_tooltip(text()));
  return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(),
                        shown_text(), foregroundRole());
}

}  // namespace pellora::client
