#pragma once
// An answer's Markdown as a rich-text document of our own: parsed by md4c (tables,
// strikethrough, task lists, bare links, math spans; raw HTML shown as text) and built block by
// block, so nothing of the text is lost: links keep their targets, an image becomes its
// alternative text (a link for an http(s) address) and is never loaded, code blocks are
// highlighted by their language. GUI thread only.
#include <QColor>
#include <QFont>
#include <QList>
#include <QString>
#include <QTextFormat>
#include <optional>

#include "client/ui/cards/code_highlighter.h"
#include "client/ui/style/code_colours.h"

class QTextCharFormat;
class QTextCursor;
class QTextDocument;

namespace pellora::client {

// Block properties of the built document.
inline constexpr int CODE_HEADER_PROPERTY = QTextFormat::UserProperty + 1;  // a code block's top row
inline constexpr int PROSE_PROPERTY = QTextFormat::UserProperty + 2;  // text kept to the measure
// An item of a list that starts at another number than 1: its number is in its text.
inline constexpr int HAND_NUMBERED_PROPERTY = QTextFormat::UserProperty + 3;

struct MarkdownLook {
  QColor link;
  QFont code_font;
  const CodeColours* code = &LIGHT_CODE;
};

// The look of answers in a theme: the accent for links, the system's fixed font for code.
MarkdownLook markdown_look(const Palette& palette);

// One code block as shown: its code exactly, the fence's language and the document block
// number of its top row (where "Copy code" and the language label sit).
struct ShownCode {
  QString code;       // exactly as written (what "Copy code" gives)
  QString displayed;  // as shown (leading tabs as spaces)
  QString language;
  int header_block = -1;  // the code's lines are the blocks after it
  bool fenced = false;
  // A long block is shown plain first and coloured afterwards (colour_code_lines()), so it
  // opens at once.
  bool coloured_later = false;
};

// Code blocks longer than this are coloured after they are shown.
inline constexpr int COLOURED_AT_ONCE_LINES = 200;

// Appends `markdown` at `cursor` (the end of a document); `fresh` when the cursor's block is
// empty and still unused (a new document), so the first block goes there. Returns the code
// blocks it showed; `ends_fresh` tells whether it ends in such an empty block (after a table or
// a code block). The caller wraps it in one edit block.
QList<ShownCode> append_markdown(QTextCursor& cursor, bool fresh, const QString& markdown,
                                 const MarkdownLook& look, bool* ends_fresh = nullptr);

// Where the text from `from` on holds a finished block for good: the start of the last line
// that begins a new top-level block after a blank line outside code fences, or `from` when
// there is none. What comes before it renders the same whatever follows.
int last_block_start(const QString& markdown, int from);

// How code is shown: the code font in the plain code colour.
QTextCharFormat code_text_format(const MarkdownLook& look);

// Inserts one line of code at `cursor`: its runs in their token colours, the rest plain.
void insert_code_line(QTextCursor& cursor, QStringView line, const QList<CodeRun>& runs,
                      const MarkdownLook& look);

// A fenced code block's opening line: its mark, its length and where its code starts.
struct CodeFence {
  QChar mark;
  int length = 0;
  int code_start = 0;
};

// The fence a complete line at `from` (at the margin) opens, if it is one.
std::optional<CodeFence> fence_opened_at(const QString& markdown, int from);

// Where the complete line closing `fence` ends (past its line break), or -1 while it is open;
// `code_end` gets where that line starts (the end of the code).
int fence_closed_at(const QString& markdown, const CodeFence& fence, int* code_end = nullptr);

// Replaces the content of `document` with `markdown`.
QList<ShownCode> render_markdown(QTextDocument* document, const QString& markdown,
                                 const MarkdownLook& look);

// Colours lines [from, from + count) of a code block shown plain, with `session` having
// read the lines before; returns the next line to colour (the line count when done).
class CodeHighlightSession;
int colour_code_lines(QTextDocument* document, const ShownCode& code,
                      CodeHighlightSession& session, int from, int count,
                      const CodeColours& colours);

// Gives the tables of `document` that cannot fit `width` pixels columns that keep their words
// whole (they then scroll sideways in their block); tables that fit are left to Qt.
void keep_tables_readable(QTextDocument* document, qreal width);

// Keeps the prose of `document` to a reading measure of about 88 characters of its font when
// it is laid out `width` pixels wide (the blocks from `from_position` on); tables and code keep
// the whole width.
void keep_reading_measure(QTextDocument* document, qreal width, int from_position = 0);

}  // namespace pellora::client
