#include "client/ui/cards/live_code_block.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>

namespace pellora::client {

namespace {

// A code line as the parser shows it: no carriage return, no NUL, leading tabs as spaces
// (tab stops of 4).
QString shown_line(QStringView line) {
  if (line.endsWith(QChar('\r'))) line.chop(1);
  QString text;
  text.reserve(line.size());
  int at = 0;
  for (; at < line.size() && (line.at(at) == QChar('\t') || line.at(at) == QChar(' ')); ++at) {
    text += line.at(at) == QChar(' ') ? QString(1, QChar(' '))
                                      : QString(4 - text.size() % 4, QChar(' '));
  }
  text += line.mid(at);
  text.replace(QChar(0), QChar(QChar::ReplacementCharacter));
  return text;
}

}  // namespace

LiveCodeBlock::LiveCodeBlock() = default;
LiveCodeBlock::~LiveCodeBlock() = default;

void LiveCodeBlock::begin(QTextCursor& cursor, bool fresh, const QString& markdown,
                          int source_start, const CodeFence& fence, const MarkdownLook& look) {
  reset();
  // The fence line alone is an empty code block: its box, its top row and one empty line.
  const QString opener = markdown.mid(source_start, fence.code_start - source_start);
  const QList<ShownCode> shown = append_markdown(cursor, fresh, opener, look);
  if (shown.size() != 1) return;
  _active = true;
  _source_start = source_start;
  _fence = fence;
  _document = cursor.document();
  _shown = shown.first();
  _growing = true;  // the block's one empty line is the first line, still to come
  if (!highlight_language_file(_shown.language).isEmpty()) {
    _session = std::make_unique<CodeHighlightSession>(_shown.language);
  }
}

void LiveCodeBlock::show(const QString& code, bool closed, const MarkdownLook& look) {
  if (!_active || !_document) return;
  QString text = code;
  if (closed && text.endsWith(QChar('\n'))) text.chop(1);
  const QList<QStringView> lines = QStringView(text).split(QChar('\n'));
  const int complete = closed ? int(lines.size()) : int(lines.size()) - 1;
  const QTextBlock header = _document->findBlockByNumber(_shown.header_block);
  QTextFrame* box = header.isValid() ? QTextCursor(header).currentFrame() : nullptr;
  if (!box || box == _document->rootFrame()) {
    reset();
    return;
  }
  // The block's last line may be one that still grows: it is written again.
  QTextCursor cursor(_document);
  const QTextBlock last = _document->findBlock(box->lastPosition());
  cursor.setPosition(last.position() + last.length() - 1);
  if (_growing) {
    cursor.setPosition(last.position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  bool new_line = !_growing;  // the cursor stands at the end of a complete line
  for (int n = _lines_shown; n < complete; ++n) {
    const QString line = shown_line(lines.at(n));
    const QList<CodeRun> runs =
        _session && _session->valid() ? _session->next_line(line) : QList<CodeRun>{};
    if (new_line) cursor.insertBlock();
    insert_code_line(cursor, line, runs, look);
    new_line = true;
  }
  _lines_shown = std::max(_lines_shown, complete);
  const QString growing = closed || complete >= lines.size() ? QString() : shown_line(lines.last());
  if (!growing.isEmpty()) {
    if (new_line) cursor.insertBlock();
    cursor.insertText(growing, code_text_format(look));
    _growing = true;
  } else {
    // An empty block kept for the first line stays until that line comes.
    _growing = !new_line;
  }
  _shown.code = text;
  _shown.displayed.clear();
  for (qsizetype n = 0; n < lines.size(); ++n) {
    if (n > 0) _shown.displayed += QChar('\n');
    _shown.displayed += shown_line(lines.at(n));
  }
}

ShownCode LiveCodeBlock::shown() const {
  return _shown;
}

int LiveCodeBlock::end_position() const {
  if (!_document) return 0;
  const QTextBlock header = _document->findBlockByNumber(_shown.header_block);
  QTextFrame* box = header.isValid() ? QTextCursor(header).currentFrame() : nullptr;
  return box ? box->lastPosition() + 1 : _document->characterCount() - 1;
}

void LiveCodeBlock::reset() {
  _active = false;
  _source_start = 0;
  _fence = {};
  _document = nullptr;
  _shown = {};
  _lines_shown = 0;
  _growing = false;
  _session.reset();
}

}  // namespace pellora::client
