#pragma once
// Colours the long code blocks of a shown answer after it is shown, a part per turn of the
// event loop, so a block of thousands of lines opens at once. GUI thread only; stops by itself
// when the document it colours is replaced or gone.
#include <QList>
#include <QObject>
#include <QPointer>
#include <memory>

#include "client/ui/cards/code_highlighter.h"
#include "client/ui/cards/markdown_document.h"

class QTextDocument;
class QTimer;

namespace pellora::client {

class LazyCodeColours : public QObject {
  Q_OBJECT

 public:
  explicit LazyCodeColours(QObject* parent);
  ~LazyCodeColours() override;

  // Starts colouring the blocks of `blocks` marked coloured_later in `document` (replacing any
  // colouring still under way).
  void start(QTextDocument* document, const QList<ShownCode>& blocks, const CodeColours& colours);
  // Adds the blocks of `blocks` marked coloured_later to the colouring under way in
  // `document` (a live answer's blocks, kept for good as they end).
  void add(QTextDocument* document, const QList<ShownCode>& blocks, const CodeColours& colours);
  bool busy() const;

 private:
  void _step();

  struct Pending {
    ShownCode code;
    std::unique_ptr<CodeHighlightSession> session;
    int next_line = 0;
  };
  QPointer<QTextDocument> _document;
  const CodeColours* _colours = nullptr;
  QList<std::shared_ptr<Pending>> _pending;
  QTimer* _timer;
};

}  // namespace pellora::client
