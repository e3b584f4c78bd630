#pragma once
// The controls of an answer's code blocks: on the top row of every fenced block shown in a text
// browser, a small label naming its language and a "Copy code" button copying that block's
// code exactly. GUI thread only; the controls are children of the browser's viewport and follow
// the text when it is laid out again.
#include <QList>
#include <QObject>
#include <QPointer>

#include "client/ui/cards/markdown_document.h"
#include "client/ui/style/theme.h"

class QLabel;
class QTextBrowser;
class QToolButton;

namespace pellora::client {

class CodeCopyButtons : public QObject {
  Q_OBJECT

 public:
  explicit CodeCopyButtons(QTextBrowser* browser);

  // The code blocks of the browser's current document (fenced ones get controls).
  void set_blocks(const QList<ShownCode>& blocks, const Palette& theme);
  // Makes, updates and places the controls of the blocks set last.
  void show_blocks();
  const QList<QToolButton*>& buttons() const { return _buttons; }
  const QList<QLabel*>& labels() const { return _labels; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _place();

  QTextBrowser* _browser;
  // Held apart from the browser: events can reach the filter while the browser is destroyed.
  QPointer<QWidget> _viewport;
  QList<ShownCode> _blocks;
  QString _label_style;
  QList<QToolButton*> _buttons;
  QList<QLabel*> _labels;
  QList<QString> _codes;
};

}  // namespace pellora::client
