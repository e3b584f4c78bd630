#pragma once
// The code block a live answer is still writing: its lines are added to the shown block as
// they arrive, each coloured once when it is complete, so a block of thousands of lines costs
// the same per piece as a short one. GUI thread only.
#include <QPointer>
#include <QString>
#include <memory>

#include "client/ui/cards/code_highlighter.h"
#include "client/ui/cards/markdown_document.h"

class QTextCursor;
class QTextDocument;

namespace pellora::client {

class LiveCodeBlock {
 public:
  LiveCodeBlock();
  ~LiveCodeBlock();
  LiveCodeBlock(const LiveCodeBlock&) = delete;
  LiveCodeBlock& operator=(const LiveCodeBlock&) = delete;

  bool active() const { return _active; }
  // Where the block's fence line starts in the answer's text.
  int source_start() const { return _source_start; }
  const CodeFence& fence() const { return _fence; }

  // Shows the empty block that `fence` (its line at `source_start` of `markdown`) opens, at
  // `cursor` (fresh: into its empty block).
  void begin(QTextCursor& cursor, bool fresh, const QString& markdown, int source_start,
             const CodeFence& fence, const MarkdownLook& look);
  // Shows `code`, the block's text so far: the lines not shown yet are added (coloured once
  // complete), the last one while it may grow plain. `closed` when the fence was closed.
  void show(const QString& code, bool closed, const MarkdownLook& look);
  // The block as shown, for its "Copy code" and language label.
  ShownCode shown() const;
  // The document position just after the block.
  int end_position() const;
  void reset();

 private:
  bool _active = false;
  int _source_start = 0;
  CodeFence _fence;
  QPointer<QTextDocument> _document;
  ShownCode _shown;
  int _lines_shown = 0;   // complete lines in the block, coloured
  bool _growing = false;  // the block's last line is the next one, still growing
  std::unique_ptr<CodeHighlightSession> _session;
};

}  // namespace pellora::client
