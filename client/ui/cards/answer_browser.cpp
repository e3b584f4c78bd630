#include "client/ui/cards/answer_browser.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QWheelEvent>
#include <cmath>

namespace pellora::client {

namespace {

// A wide block's own bottom margin, before room was made for its scroll bar.
constexpr int OWN_BOTTOM_MARGIN_PROPERTY = QTextFormat::UserProperty + 40;
constexpr int BAR_GAP = 3;
constexpr int SCROLL_STEP = 24;
// Text shown by scrolling a block keeps this much room to the block's visible edges.
constexpr int SHOW_MARGIN = 40;

}  // namespace

AnswerBrowser::AnswerBrowser(QWidget* parent) : QTextBrowser(parent) {
  // The text as a whole never moves sideways: only a wide block does, inside its band. The
  // browser's own bar stays at 0; Qt only reads it to shift what it paints (see _paint_part).
  QScrollBar* whole = horizontalScrollBar();
  // When Qt moves it to show the cursor (a link reached by Tab), the cursor's block moves.
  connect(whole, &QScrollBar::valueChanged, this, [this, whole](int value) {
    if (value == 0 || whole->signalsBlocked()) return;
    whole->setValue(0);
    show_sideways(textCursor());
  });
  // An error card scrolls up and down: the blocks' bars go with their blocks.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _place_bars(); });
}

int AnswerBrowser::_bar_height() const {
  return horizontalScrollBar()->sizeHint().height();
}

void AnswerBrowser::fit_wide_blocks() {
  if (_fitting) return;
  _fitting = true;
  QTextDocument* text = document();
  QAbstractTextDocumentLayout* layout = text->documentLayout();
  const qreal right_edge = viewport()->width() - text->documentMargin() + 0.5;
  const int room = _bar_height() + BAR_GAP;
  QList<QTextFrame*> wide;
  for (QTextFrame* frame : text->rootFrame()->childFrames()) {
    QTextFrameFormat format = frame->frameFormat();
    const qreal own = format.hasProperty(OWN_BOTTOM_MARGIN_PROPERTY)
                          ? format.doubleProperty(OWN_BOTTOM_MARGIN_PROPERTY)
                          : format.bottomMargin();
    const bool is_wide = layout->frameBoundingRect(frame).right() > right_edge;
    const qreal margin = is_wide ? own + room : own;
    if (format.bottomMargin() != margin) {
      format.setProperty(OWN_BOTTOM_MARGIN_PROPERTY, own);
      format.setBottomMargin(margin);
      frame->setFrameFormat(format);
    }
    if (is_wide) wide.append(frame);
  }
  // Bars are kept from one layout to the next, so a streaming block keeps its sideways place.
  while (_wide.size() > wide.size()) delete _wide.takeLast().bar;
  for (qsizetype i = 0; i < wide.size(); ++i) {
    if (i == _wide.size()) {
      auto* bar = new QScrollBar(Qt::Horizontal, viewport());
      bar->setObjectName(QStringLiteral("BlockScrollBar"));
      bar->setFocusPolicy(Qt::StrongFocus);
      bar->setSingleStep(SCROLL_STEP);
      connect(bar, &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
      bar->installEventFilter(this);
      _wide.append(WideBlock{nullptr, {}, bar});
    }
    WideBlock& block = _wide[i];
    block.frame = wide.at(i);
    block.rect = _drawn_box(wide.at(i));
    const bool table = qobject_cast<QTextTable*>(wide.at(i)) != nullptr;
    const QString name = table ? QStringLiteral("Scroll the table sideways")
                               : QStringLiteral("Scroll the code sideways");
    if (block.bar->accessibleName() != name) block.bar->setAccessibleName(name);
    const int reach =
        int(std::ceil(block.rect.right() + text->documentMargin())) - viewport()->width();
    block.bar->setRange(0, std::max(0, reach));
    block.bar->setPageStep(std::max(1, viewport()->width()));
  }
  _place_bars();
  _fitting = false;
}

QRectF AnswerBrowser::_drawn_box(QTextFrame* frame) const {
  // A frame's bounding box holds some of its margins, a table's not its top border: the box
  // drawn is found from the text inside it, padding and border added.
  QAbstractTextDocumentLayout* layout = document()->documentLayout();
  const QRectF outer = layout->frameBoundingRect(frame);
  const QTextFrameFormat format = frame->frameFormat();
  qreal top = outer.bottom();
  qreal bottom = outer.top();
  qreal inset = format.padding() + format.border();
  if (auto* table = qobject_cast<QTextTable*>(frame)) {
    inset = table->format().cellPadding() + format.border();
    for (int column = 0; column < table->columns(); ++column) {
      const QTextTableCell first = table->cellAt(0, column);
      top = std::min(top, layout->blockBoundingRect(first.firstCursorPosition().block()).top());
      const QTextTableCell last = table->cellAt(table->rows() - 1, column);
      bottom =
          std::max(bottom, layout->blockBoundingRect(last.lastCursorPosition().block()).bottom());
    }
  } else {
    const QTextBlock first = document()->findBlock(frame->firstPosition());
    const QTextBlock last = document()->findBlock(frame->lastPosition());
    top = layout->blockBoundingRect(first).top();
    bottom = layout->blockBoundingRect(last).bottom();
  }
  if (bottom < top) return outer;
  return QRectF(outer.left(), top - inset, outer.width(), bottom - top + 2 * inset);
}

void AnswerBrowser::show_sideways(const QTextCursor& cursor) {
  if (cursor.isNull() || cursor.document() != document()) return;
  fit_wide_blocks();
  QTextCursor start(cursor);
  start.setPosition(cursor.selectionStart());
  QTextCursor end(cursor);
  end.setPosition(cursor.selectionEnd());
  // Where they are with every block at its start (the browser itself never moves sideways).
  const QRect from = cursorRect(start);
  const QRect to = cursorRect(end);
  const int index = _block_at(QPointF(1, from.center().y()));
  if (index < 0) return;
  QScrollBar* bar = _wide.at(index).bar;
  const int view = viewport()->width();
  const int margin = std::min(SHOW_MARGIN, view / 4);
  int value = bar->value();
  if (to.right() > value + view - margin) value = to.right() - view + margin;
  if (from.left() < value + margin) value = from.left() - margin;
  bar->setValue(value);
}

QList<QScrollBar*> AnswerBrowser::block_scroll_bars() const {
  QList<QScrollBar*> bars;
  for (const WideBlock& block : _wide) bars.append(block.bar);
  return bars;
}

QList<QRectF> AnswerBrowser::wide_block_rects() const {
  QList<QRectF> rects;
  for (const WideBlock& block : _wide) rects.append(block.rect);
  return rects;
}

QRect AnswerBrowser::_band(const WideBlock& block) const {
  // A pixel more each way: a border is drawn astride the box's edge.
  const int top = int(std::floor(block.rect.top())) - 1 - verticalScrollBar()->value();
  const int bottom = int(std::ceil(block.rect.bottom())) + 1 - verticalScrollBar()->value();
  return QRect(0, top, viewport()->width(), bottom - top + 1);
}

int AnswerBrowser::_block_at(const QPointF& point) const {
  for (qsizetype i = 0; i < _wide.size(); ++i) {
    if (_band(_wide.at(i)).contains(point.toPoint())) return int(i);
  }
  return -1;
}

void AnswerBrowser::_place_bars() {
  const int height = _bar_height();
  const int margin = int(document()->documentMargin());
  for (const WideBlock& block : _wide) {
    const int left = std::max(0, int(std::floor(block.rect.left())));
    const int top = int(std::ceil(block.rect.bottom())) + BAR_GAP - verticalScrollBar()->value();
    block.bar->setGeometry(left, top, std::max(1, viewport()->width() - left - margin), height);
    if (!block.bar->isVisible()) block.bar->show();
  }
}

void AnswerBrowser::_paint_part(const QRect& part, int offset) {
  // The text edit paints its document shifted by its own bar's value; for the band of a block
  // scrolled sideways that bar stands, silently and for this paint only, at the block's place.
  // It is set each time, even to 0: a paint may come while a click's handler (a drag's own
  // event loop) has it shifted.
  QScrollBar* whole = horizontalScrollBar();
  const QSignalBlocker quiet(whole);
  const int value = whole->value();
  const int maximum = whole->maximum();
  if (offset > maximum) whole->setMaximum(offset);
  whole->setValue(offset);
  QPaintEvent event(part);
  QTextBrowser::paintEvent(&event);
  whole->setValue(value);
  whole->setMaximum(maximum);
}

void AnswerBrowser::paintEvent(QPaintEvent* event) {
  if (_wide.isEmpty() && horizontalScrollBar()->value() == 0) {
    QTextBrowser::paintEvent(event);
    return;
  }
  QRegion rest = event->region();
  for (const WideBlock& block : _wide) rest -= _band(block);
  for (const QRect& part : rest) _paint_part(part, 0);
  for (const WideBlock& block : _wide) {
    const QRect part = (event->region() & _band(block)).boundingRect();
    if (!part.isEmpty()) _paint_part(part, block.bar->value());
  }
}

void AnswerBrowser::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  _place_bars();
}

template <typename Handler>
void AnswerBrowser::_as_scrolled_at(const QPointF& point, Handler handler) {
  const int index = _block_at(point);
  const int offset = index < 0 ? 0 : _wide.at(index).bar->value();
  if (offset == 0) {
    handler();
    return;
  }
  // A click or a drag in a scrolled block hits the text shown there.
  QScrollBar* whole = horizontalScrollBar();
  const QSignalBlocker quiet(whole);
  const int maximum = whole->maximum();
  if (offset > maximum) whole->setMaximum(offset);
  whole->setValue(offset);
  handler();
  whole->setValue(0);
  whole->setMaximum(maximum);
}

void AnswerBrowser::mousePressEvent(QMouseEvent* event) {
  _as_scrolled_at(event->position(), [&] { QTextBrowser::mousePressEvent(event); });
}

void AnswerBrowser::mouseMoveEvent(QMouseEvent* event) {
  _as_scrolled_at(event->position(), [&] { QTextBrowser::mouseMoveEvent(event); });
}

void AnswerBrowser::mouseReleaseEvent(QMouseEvent* event) {
  _as_scrolled_at(event->position(), [&] { QTextBrowser::mouseReleaseEvent(event); });
}

void AnswerBrowser::mouseDoubleClickEvent(QMouseEvent* event) {
  _as_scrolled_at(event->position(), [&] { QTextBrowser::mouseDoubleClickEvent(event); });
}

bool AnswerBrowser::eventFilter(QObject* watched, QEvent* event) {
  // The arrow keys move a focused block bar by a step, as they would a slider.
  auto* bar = qobject_cast<QScrollBar*>(watched);
  if (bar && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
      bar->triggerAction(key == Qt::Key_Left ? QAbstractSlider::SliderSingleStepSub
                                             : QAbstractSlider::SliderSingleStepAdd);
      return true;
    }
  }
  return QTextBrowser::eventFilter(watched, event);
}

void AnswerBrowser::wheelEvent(QWheelEvent* event) {
  const QPoint delta = event->angleDelta();
  if (std::abs(delta.x()) <= std::abs(delta.y())) {
    QTextBrowser::wheelEvent(event);
    return;
  }
  // Sideways over a wide block moves that block; elsewhere nothing moves sideways.
  const int index = _block_at(event->position());
  if (index < 0) {
    event->ignore();
    return;
  }
  QScrollBar* bar = _wide.at(index).bar;
  const int before = bar->value();
  bar->setValue(before - delta.x() * SCROLL_STEP / 40);
  event->setAccepted(bar->value() != before);
}

}  // namespace pellora::client
