#include "client/ui/cards/code_copy_buttons.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>

namespace pellora::client {

CodeCopyButtons::CodeCopyButtons(QTextBrowser* browser)
    : QObject(browser), _browser(browser), _viewport(browser->viewport()) {
  _viewport->installEventFilter(this);
}

void CodeCopyButtons::show_blocks(const QList<FencedBlock>& blocks) {
  qDeleteAll(_buttons);
  _buttons.clear();
  _first_block.clear();
  _blocks = blocks;
  QTextDocument* document = _browser->document();
  // The document shows each line of a fenced block as one block marked with its fence; the
  // fences of the text claim them in order, line by line.
  QTextBlock block = document->begin();
  for (const FencedBlock& fenced : std::as_const(_blocks)) {
    while (block.isValid() && !block.blockFormat().hasProperty(QTextFormat::BlockCodeFence)) {
      block = block.next();
    }
    if (!block.isValid()) break;
    _first_block.append(block.blockNumber());
    for (int line = 0; line < std::max(1, fenced.line_count) && block.isValid(); ++line) {
      if (!block.blockFormat().hasProperty(QTextFormat::BlockCodeFence)) break;
      block = block.next();
    }
    auto* button = new QToolButton(_browser->viewport());
    button->setObjectName("CodeCopyButton");
    button->setText("Copy code");
    button->setToolTip("Copy this code block");
    button->setCursor(Qt::PointingHandCursor);
    const QString code = fenced.code;
    connect(button, &QToolButton::clicked, this,
            [code] { QGuiApplication::clipboard()->setText(code); });
    button->show();
    _buttons.append(button);
  }
  connect(document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          &CodeCopyButtons::_place, Qt::UniqueConnection);
  _place();
}

bool CodeCopyButtons::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _viewport && event->type() == QEvent::Resize) _place();
  return QObject::eventFilter(watched, event);
}

void CodeCopyButtons::_place() {
  QTextDocument* document = _browser->document();
  const int right = _browser->viewport()->width() - 4;
  const int scrolled = _browser->verticalScrollBar()->value();
  for (qsizetype i = 0; i < _buttons.size(); ++i) {
    QToolButton* button = _buttons.at(i);
    const QTextBlock block = document->findBlockByNumber(_first_block.at(i));
    const QRectF place = document->documentLayout()->blockBoundingRect(block);
    button->adjustSize();
    // Kept inside the view: a one-line block at the end is lower than the button.
    const int top = std::min(int(place.top()) - scrolled + 2,
                             _browser->viewport()->height() - button->height());
    button->move(std::max(0, right - button->width()), std::max(0, top));
    button->raise();
  }
}

}  // namespace pellora::client
