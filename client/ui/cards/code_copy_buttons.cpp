/*
 * Lays a language label and a copy button over each fenced code block of a text browser.
 * set_blocks() stores the blocks and the label style, then show_blocks() matches the controls to
 * them and places them; a viewport resize or a new document size places them again. The lists of
 * buttons, labels and codes run in parallel, so one index stands for one block.
 */
#include "client/ui/cards/code_copy_buttons.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QToolButton>

#include "client/ui/style/code_colours.h"

namespace pellora::client {

CodeCopyButtons::CodeCopyButtons(QTextBrowser* browser)
    : QObject(browser), _browser(browser), _viewport(browser->viewport()) {
  _viewport->installEventFilter(this);
}

void CodeCopyButtons::set_blocks(const QList<ShownCode>& blocks, const Palette& theme) {
  _blocks.clear();
  for (const ShownCode& block : blocks) {
    if (block.fenced) _blocks.append(block);
  }
  const CodeColours& colours = code_colours(theme);
  _label_style = QStringLiteral("color:%1;background:transparent;font-size:8pt;")
                     .arg(QString::fromLatin1(colours.label.data(), qsizetype(colours.label.size())));
}

void CodeCopyButtons::show_blocks() {
  // Controls are kept from one rendering to the next: a live answer renders many times.
  while (_buttons.size() > _blocks.size()) {
    // Surplus controls go from the end of all three lists, which keeps the indexes in step.
    delete _buttons.takeLast();
    delete _labels.takeLast();
    _codes.removeLast();
  }
  for (qsizetype i = 0; i < _blocks.size(); ++i) {
    if (i == _buttons.size()) {
      auto* button = new QToolButton(_browser->viewport());
      button->setObjectName("CodeCopyButton");
      button->setText("Copy code");
      button->setToolTip("Copy this code block");
      button->setCursor(Qt::PointingHandCursor);
      connect(button, &QToolButton::clicked, this, [this, button] {
        // Looked up at click time, so a button kept over many renderings copies the code its block
        // holds now.
        const qsizetype index = _buttons.indexOf(button);
        if (index >= 0) QGuiApplication::clipboard()->setText(_codes.at(index));
      });
      auto* label = new QLabel(_browser->viewport());
      label->setObjectName("CodeLanguageLabel");
      label->setTextFormat(Qt::PlainText);
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
      _buttons.append(button);
      _labels.append(label);
      _codes.append(QString());
      button->show();
    }
    _codes[i] = _blocks.at(i).code;
    QLabel* label = _labels.at(i);
    // Text and style are set only when they differ, which spares a live answer needless layout and
    // repainting.
    if (label->text() != _blocks.at(i).language) label->setText(_blocks.at(i).language);
    if (label->styleSheet() != _label_style) label->setStyleSheet(_label_style);
    label->setVisible(!_blocks.at(i).language.isEmpty());
  }
  QTextDocument* document = _browser->document();
  // UniqueConnection keeps repeated calls from stacking up; a new document has its own layout,
  // which then gets its own connection.
  connect(document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          &CodeCopyButtons::_place, Qt::UniqueConnection);
  _place();
}

bool CodeCopyButtons::eventFilter(QObject* watched, QEvent* event) {
  // The viewport's width limits how far right a control may stand. The event itself is passed on.
  if (watched == _viewport && event->type() == QEvent::Resize) _place();
  return QObject::eventFilter(watched, event);
}

void CodeCopyButtons::_place() {
  QTextDocument* document = _browser->document();
  QAbstractTextDocumentLayout* layout = document->documentLayout();
  const int scrolled_y = _browser->verticalScrollBar()->value();
  const int scrolled_x = _browser->horizontalScrollBar()->value();
  const int view_right = _browser->viewport()->width() - 4;
  // Between set_blocks() and show_blocks() the lists may differ in length, so the shorter one ends
  // the loop.
  for (qsizetype i = 0; i < _buttons.size() && i < _blocks.size(); ++i) {
    QToolButton* button = _buttons.at(i);
    QLabel* label = _labels.at(i);
    const QTextBlock header = document->findBlockByNumber(_blocks.at(i).header_block);
    if (!header.isValid()) continue;
    // The top row of the block's box holds the controls, above the code's first line.
    const QRectF row = layout->blockBoundingRect(header);
    QTextFrame* box = QTextCursor(header).currentFrame();
    const QRectF frame = box ? layout->frameBoundingRect(box) : row;
    button->adjustSize();
    label->adjustSize();
    // The button keeps 6 pixels inside the box and 4 inside the view: with a box ending at 500, no
    // scrolling and a view 400 wide, the smaller of 494 and 396 is taken, and a button 80 wide
    // starts at 316.
    const int right = std::min(int(frame.right()) - scrolled_x - 6, view_right);
    const int middle = int(row.center().y()) - scrolled_y;
    button->move(std::max(0, right - button->width()), std::max(0, middle - button->height() / 2));
    label->move(std::max(0, button->x() - label->width() - 6),
                std::max(0, middle - label->height() / 2));
    button->raise();
  }
}

}  // namespace pellora::client
