#pragma once
// The "Copy code" controls of an answer: one small button at the top right of every fenced code
// block shown in a text browser, copying that block's code exactly. GUI thread only; the buttons
// are children of the browser's viewport and follow the text when it is laid out again.
#include <QList>
#include <QObject>
#include <QPointer>

#include "client/core/markdown_text.h"

class QTextBrowser;
class QToolButton;

namespace pellora::client {

class CodeCopyButtons : public QObject {
  Q_OBJECT

 public:
  explicit CodeCopyButtons(QTextBrowser* browser);

  // Buttons for these blocks of the browser's current document (replacing earlier ones).
  void show_blocks(const QList<FencedBlock>& blocks);
  const QList<QToolButton*>& buttons() const { return _buttons; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _place();

  QTextBrowser* _browser;
  // Held apart from the browser: events can reach the filter while the browser is destroyed.
  QPointer<QWidget> _viewport;
  QList<FencedBlock> _blocks;
  QList<QToolButton*> _buttons;
  QList<int> _first_block;  // document block number of each code block's first line
};

}  // namespace pellora::client
