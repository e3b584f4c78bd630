#pragma once
// The text browser of a card. A table or code block wider than the browser scrolls sideways
// inside its own block, with a scroll bar of its own under it (reachable by Tab, moved by the
// arrow keys), while the rest of the text stays put at the browser's width. It is still one
// document: selection, links, search marks and copying work across the whole answer.
// GUI thread only.
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QTextBrowser>

class QScrollBar;
class QTextCursor;
class QTextFrame;

namespace pellora::client {

class AnswerBrowser : public QTextBrowser {
  Q_OBJECT

 public:
  explicit AnswerBrowser(QWidget* parent = nullptr);

  // Finds the blocks wider than the browser after a layout and gives each its scroll bar (and
  // the room for it under the block); drops them for blocks that fit again. Cheap when nothing
  // changed; call after the document's size changed.
  void fit_wide_blocks();

  // Scrolls the wide block that holds `cursor` (its selection, when it has one) sideways so
  // that it shows; nothing for text outside wide blocks.
  void show_sideways(const QTextCursor& cursor);

  // The sideways scroll bars of the wide blocks, top to bottom.
  QList<QScrollBar*> block_scroll_bars() const;
  // The wide blocks' places in the document (document coordinates), top to bottom.
  QList<QRectF> wide_block_rects() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct WideBlock {
    QPointer<QTextFrame> frame;
    QRectF rect;  // the block's box in the document
    QScrollBar* bar = nullptr;
  };
  // The viewport's band a wide block occupies (the browser's full width).
  QRect _band(const WideBlock& block) const;
  QRectF _drawn_box(QTextFrame* frame) const;
  // The wide block under a point of the viewport, or -1.
  int _block_at(const QPointF& point) const;
  // Runs `handler` with the text shifted as the block at `point` is scrolled.
  template <typename Handler>
  void _as_scrolled_at(const QPointF& point, Handler handler);
  void _paint_part(const QRect& part, int offset);
  void _place_bars();
  int _bar_height() const;

  QList<WideBlock> _wide;
  bool _fitting = false;
};

}  // namespace pellora::client
