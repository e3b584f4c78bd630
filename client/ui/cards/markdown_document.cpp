/*
 * Turns Markdown into QTextDocument content and later adjusts that content. append_markdown feeds
 * the text to md4c, whose callbacks drive a Builder that writes at the caller's cursor and
 * collects the code blocks as ShownCode. Those records find their block again by its number, which
 * colour_code_lines relies on to colour long code afterwards. Custom properties set while building
 * tell keep_tables_readable and keep_reading_measure what to adjust when the width changes. The
 * fence functions and last_block_start work on the raw text alone, for an answer that is still
 * growing.
 */
#include "client/ui/cards/markdown_document.h"

#include <md4c.h>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>
#include <algorithm>

#include "client/core/markdown_text.h"
#include "client/ui/cards/code_highlighter.h"

namespace pellora::client {

namespace {

// Deeper nesting than this is shown at this depth: the text stays, the indent stops growing.
constexpr int MAX_SHOWN_DEPTH = 12;
constexpr qreal QUOTE_INDENT = 18;
constexpr qreal CODE_HEADER_HEIGHT = 26;
// Prose gets a right margin that holds its lines to this many average characters.
constexpr qreal READING_MEASURE_CHARS = 88;
// A column of a table wider than the card wraps its text at about this many characters.
constexpr qreal TABLE_COLUMN_CHARS = 36;
// Both properties hold one number per column. measure_table_columns writes them on the table's
// format and keep_tables_readable reads them back, so the cells need not be measured again at each
// new width.
constexpr int TABLE_LINE_WIDTHS_PROPERTY = QTextFormat::UserProperty + 20;
constexpr int TABLE_WORD_WIDTHS_PROPERTY = QTextFormat::UserProperty + 21;

// With MD_FLAG_NOHTML the parser hands over raw HTML as ordinary text, so tags show as they were
// written.
constexpr unsigned PARSER_FLAGS = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS |
                                  MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_LATEXMATHSPANS |
                                  MD_FLAG_NOHTML;

// The view need not end in a NUL, so its size is passed along.
QColor qcolour(std::string_view hex) {
  return QColor(QString::fromLatin1(hex.data(), qsizetype(hex.size())));
}

// Requires a host as well as the scheme: "http:name" has none and is refused, as are relative
// paths and other schemes.
bool is_web_address(const QString& address) {
  const QUrl url(address);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

QString decode_entity(const QString& entity) {
  static const QHash<QString, QString> named = {
      {"&amp;", "&"},       {"&lt;", "<"},         {"&gt;", ">"},       {"&quot;", "\""},
      {"&apos;", "'"},      {"&nbsp;", "\u00A0"},  {"&copy;", "\u00A9"}, {"&reg;", "\u00AE"},
      {"&trade;", "\u2122"}, {"&hellip;", "\u2026"}, {"&mdash;", "\u2014"}, {"&ndash;", "\u2013"},
      {"&laquo;", "\u00AB"}, {"&raquo;", "\u00BB"}, {"&euro;", "\u20AC"}, {"&deg;", "\u00B0"},
      {"&times;", "\u00D7"}, {"&divide;", "\u00F7"}, {"&larr;", "\u2190"}, {"&rarr;", "\u2192"},
  };
  if (entity.startsWith(QStringLiteral("&#"))) {
    const bool hex = entity.size() > 2 && (entity.at(2) == 'x' || entity.at(2) == 'X');
    bool ok = false;
    // Cuts off the prefix and the closing semicolon: "&#65;" has 5 characters and leaves 2 from
    // index 2, "65"; "&#x41;" has 6 and leaves 2 from index 3, "41". Both give "A".
    const uint code = entity.mid(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)).toUInt(&ok, hex ? 16 : 10);
    // Zero, surrogates, values past U+10FFFF and numbers too large for toUInt have no character of
    // their own and show as U+FFFD.
    if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return QString(QChar::ReplacementCharacter);
    }
    const char32_t ucs4 = code;
    return QString::fromUcs4(&ucs4, 1);
  }
  // An entity we do not know stays as written: nothing of the text is lost.
  return named.value(entity, entity);
}

// Joins the pieces md4c splits an attribute into, decoding entities on the way. The offsets hold
// one entry more than there are pieces, equal to the size, which ends the loop: "a&amp;b" has
// offsets 0, 1, 6, 7 and gives "a&b". A null text gives an empty string.
QString attribute_text(const MD_ATTRIBUTE& attribute) {
  QString out;
  if (attribute.text == nullptr) return out;
  for (int i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
    const MD_OFFSET from = attribute.substr_offsets[i];
    const MD_OFFSET to = attribute.substr_offsets[i + 1];
    const QString piece = QString::fromUtf8(attribute.text + from, qsizetype(to - from));
    switch (attribute.substr_types[i]) {
      case MD_TEXT_ENTITY:
        out += decode_entity(piece);
        break;
      case MD_TEXT_NULLCHAR:
        out += QChar(QChar::ReplacementCharacter);
        break;
      default:
        out += piece;
    }
  }
  return out;
}

// The widest line and the widest word of each column, in the document's font (bold in the
// header rows), kept on the table for keep_tables_readable().
void measure_table_columns(QTextTable* table, int head_rows) {
  QFont plain = table->document()->defaultFont();
  QFont bold = plain;
  bold.setBold(true);
  const QFontMetricsF plain_metrics(plain);
  const QFontMetricsF bold_metrics(bold);
  QVariantList lines;
  QVariantList words;
  for (int column = 0; column < table->columns(); ++column) {
    qreal line_width = 0;
    qreal word_width = 0;
    for (int row = 0; row < table->rows(); ++row) {
      const QTextTableCell cell = table->cellAt(row, column);
      QTextCursor text = cell.firstCursorPosition();
      text.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
      // Bold text is wider, so header rows are measured in bold to keep their words from breaking.
      const QFontMetricsF& metrics = row < head_rows ? bold_metrics : plain_metrics;
      const QString shown = text.selectedText();
      for (const QStringView line : QStringView(shown).split(QChar::ParagraphSeparator)) {
        line_width = std::max(line_width, metrics.horizontalAdvance(line.toString()));
        // A cell "total cost" counts with its full width for the line, and with the wider of
        // "total" and "cost" for the word.
        for (const QStringView word : line.split(QChar(' '), Qt::SkipEmptyParts)) {
          word_width = std::max(word_width, metrics.horizontalAdvance(word.toString()));
        }
      }
    }
    lines.append(line_width);
    words.append(word_width);
  }
  QTextTableFormat format = table->format();
  format.setProperty(TABLE_LINE_WIDTHS_PROPERTY, lines);
  format.setProperty(TABLE_WORD_WIDTHS_PROPERTY, words);
  // format() returned a copy, so the properties count only once it is set back.
  table->setFormat(format);
}

// Receives md4c's events in document order and writes the matching blocks, frames and tables. It
// moves the caller's own cursor, which therefore ends up behind the new content. The callbacks
// return 0, since any other value would make md4c stop parsing.
class Builder {
 public:
  Builder(QTextCursor& cursor, bool fresh, const MarkdownLook& look)
      : _cursor(cursor), _fresh(fresh), _look(look) {
    // The base format stays at the bottom of the stack: each pop first checks that more than one
    // is left, so _formats.last() is always valid.
    _formats.append(QTextCharFormat());
  }

  // Moves the list out, so call it once, after the parse.
  QList<ShownCode> take_code() { return std::move(_code_blocks); }

  // Writes what is still buffered and tells whether the cursor stands in an empty block that the
  // next content may take over.
  bool finish() {
    _flush_text();
    return _fresh;
  }

  // Flushes before anything else: buffered text belongs to the position and format that held
  // before this block began.
  int enter_block(MD_BLOCKTYPE type, void* detail) {
    _flush_text();
    switch (type) {
      case MD_BLOCK_DOC:
        break;
      case MD_BLOCK_QUOTE:
        ++_quote_depth;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL: {
        ListLevel level;
        if (type == MD_BLOCK_OL) {
          auto* ordered = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
          level.ordered = true;
          level.start = qint64(ordered->start);
          // Keeps the style of the answer: "1)" shows with a parenthesis, other lists with the
          // default full stop.
          if (ordered->mark_delimiter == ')') level.delimiter = QChar(')');
        }
        _lists.append(level);
        break;
      }
      case MD_BLOCK_LI: {
        auto* item = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        QTextBlockFormat format = _prose_format();
        if (item->is_task) {
          format.setMarker(item->task_mark == ' ' ? QTextBlockFormat::MarkerType::Unchecked
                                                  : QTextBlockFormat::MarkerType::Checked);
        }
        _start_block(format, QTextCharFormat());
        // Must follow _start_block, because it changes the format of the block the cursor is in.
        _join_list();
        // In a loose list a paragraph event comes next; the flag makes it use this block instead
        // of opening a second one below the marker.
        _item_fresh = true;
        break;
      }
      case MD_BLOCK_HR: {
        QTextBlockFormat format = _prose_format();
        // A rule is an empty block that carries a ruler across its full width.
        format.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth,
                           QTextLength(QTextLength::PercentageLength, 100));
        _start_block(format, QTextCharFormat());
        _item_fresh = false;
        break;
      }
      case MD_BLOCK_H: {
        const int level = int(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        QTextBlockFormat format = _prose_format();
        format.setHeadingLevel(level);
        format.setTopMargin(level <= 2 ? 10 : 6);
        QTextCharFormat chars;
        chars.setFontWeight(QFont::Bold);
        // Level 1 gives +2, level 2 gives +1 and level 3 gives 0; levels 4 to 6 are bold at the
        // normal size.
        if (level <= 3) chars.setProperty(QTextFormat::FontSizeAdjustment, 3 - level);
        _start_paragraph(format, chars);
        // Spans inside the heading build on this format; leave_block takes it off again.
        _formats.append(chars);
        break;
      }
      case MD_BLOCK_P:
        _start_paragraph(_prose_format(), QTextCharFormat());
        break;
      case MD_BLOCK_CODE: {
        auto* code = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        // Code is collected until the block ends, because _show_code needs the whole text to count
        // its lines and highlight it.
        _in_code = true;
        _code_text.clear();
        // The parser gives no fence character for indented code. Only fenced blocks are matched
        // with the source in keep_exact_code.
        _code_fenced = code->fence_char != 0;
        _code_language = attribute_text(code->lang).trimmed();
        break;
      }
      case MD_BLOCK_HTML:
        // Not sent with raw HTML off; shown as a paragraph of text if it ever is.
        _start_paragraph(_prose_format(), QTextCharFormat());
        break;
      case MD_BLOCK_TABLE: {
        auto* table = static_cast<MD_BLOCK_TABLE_DETAIL*>(detail);
        _start_table(int(table->col_count), int(table->head_row_count),
                     int(table->head_row_count + table->body_row_count));
        break;
      }
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TBODY:
        break;
      case MD_BLOCK_TR:
        // Rows and columns are counted up before use, so both start at -1 and the first cell is 0,
        // 0.
        ++_row;
        _column = -1;
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        ++_column;
        _enter_cell(type == MD_BLOCK_TH, static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align);
        break;
    }
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type, void*) {
    _flush_text();
    switch (type) {
      case MD_BLOCK_QUOTE:
        --_quote_depth;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (!_lists.isEmpty()) _lists.removeLast();
        // Without this, a paragraph after a nested list that ended in an empty item would be
        // merged into that item.
        _item_fresh = false;
        break;
      case MD_BLOCK_LI:
        // An empty item never used up its flag; left set, it would pull the next paragraph into
        // the item.
        _item_fresh = false;
        break;
      case MD_BLOCK_H:
        if (_formats.size() > 1) _formats.removeLast();
        _resume = false;
        break;
      case MD_BLOCK_P:
      case MD_BLOCK_HTML:
        _resume = false;
        break;
      case MD_BLOCK_CODE:
        _in_code = false;
        _show_code();
        break;
      case MD_BLOCK_TABLE:
        _leave_table();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        // Pops only what _enter_cell pushed, which it does for header cells alone.
        if (_formats.size() > 1 && _cell_bold) _formats.removeLast();
        _cell_bold = false;
        break;
      default:
        break;
    }
    return 0;
  }

  // Copies the innermost format and adds to it, so nested spans combine: emphasis inside strong
  // text is both italic and bold. leave_span drops the copy.
  int enter_span(MD_SPANTYPE type, void* detail) {
    _flush_text();
    QTextCharFormat format = _formats.last();
    switch (type) {
      case MD_SPAN_EM:
        format.setFontItalic(true);
        break;
      case MD_SPAN_STRONG:
        format.setFontWeight(QFont::Bold);
        break;
      case MD_SPAN_U:
        format.setFontUnderline(true);
        break;
      case MD_SPAN_DEL:
        format.setFontStrikeOut(true);
        break;
      case MD_SPAN_CODE:
        _code_look(format);
        format.setBackground(qcolour(_look.code->inline_background));
        break;
      case MD_SPAN_LATEXMATH:
      case MD_SPAN_LATEXMATH_DISPLAY:
        _code_look(format);
        format.setForeground(qcolour(_look.code->math));
        format.setBackground(qcolour(_look.code->math_background));
        if (type == MD_SPAN_LATEXMATH_DISPLAY) {
          // Display math is a centred line of its own; the paragraph goes on after it.
          _paragraph_format = _cursor.blockFormat();
          QTextBlockFormat centred = _paragraph_format;
          centred.setAlignment(Qt::AlignHCenter);
          _start_block(centred, QTextCharFormat());
          // Text of the formula itself must go into the centred block, so the new paragraph is
          // asked for only in leave_span.
          _resume = false;
        }
        break;
      case MD_SPAN_A: {
        auto* link = static_cast<MD_SPAN_A_DETAIL*>(detail);
        QString href = attribute_text(link->href);
        // Without a scheme the address would be taken as a relative path.
        if (href.startsWith(QStringLiteral("www."), Qt::CaseInsensitive)) href.prepend("http://");
        _make_link(format, href);
        const QString title = attribute_text(link->title);
        if (!title.isEmpty()) format.setToolTip(title);
        // While a link is open, an image inside it keeps the link's address instead of getting its
        // own.
        ++_link_depth;
        break;
      }
      case MD_SPAN_IMG: {
        auto* image = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
        // Remembers where the alternative text will begin, so leave_span can tell whether there
        // was any.
        Image shown{_cursor.position() + int(_pending.size()), attribute_text(image->src),
                    attribute_text(image->title), format};
        // An image is never loaded: its alternative text shows, a link to it for a web address.
        if (_link_depth == 0 && is_web_address(shown.src)) _make_link(format, shown.src);
        shown.format = format;
        _images.append(shown);
        break;
      }
      case MD_SPAN_WIKILINK:
        break;
    }
    _formats.append(format);
    return 0;
  }

  // The flush has to come first: it writes the span's text in the span's format, and the image
  // check below compares positions after it.
  int leave_span(MD_SPANTYPE type, void*) {
    _flush_text();
    if (_formats.size() > 1) _formats.removeLast();
    if (type == MD_SPAN_A) --_link_depth;
    if (type == MD_SPAN_IMG && !_images.isEmpty()) {
      const Image image = _images.takeLast();
      // The cursor has not moved, so there was no alternative text: the title stands in, or else
      // the address if it is a web address. With neither, nothing is shown.
      if (_cursor.position() == image.start) {
        QString text = image.title;
        if (text.isEmpty() && is_web_address(image.src)) text = image.src;
        if (!text.isEmpty()) _cursor.insertText(text, image.format);
      }
    }
    // The next text opens a block with the paragraph's saved format. If none follows, leaving the
    // paragraph clears the flag and no empty block is left behind.
    if (type == MD_SPAN_LATEXMATH_DISPLAY) _resume = true;
    return 0;
  }

  // Buffers text until the next flush, so neighbouring pieces in one format are inserted together.
  // Inside a code block everything goes to _code_text instead, without entity decoding.
  int text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size) {
    const QString piece = QString::fromUtf8(text, qsizetype(size));
    if (_in_code) {
      _code_text += type == MD_TEXT_NULLCHAR ? QString(QChar::ReplacementCharacter) : piece;
      return 0;
    }
    if (_resume) {
      _flush_text();
      _start_block(_paragraph_format, QTextCharFormat());
      _resume = false;
    }
    // In a tight list the text comes without a paragraph event. The item's own line is now in use,
    // so a later paragraph in the item needs a new block.
    _item_fresh = false;
    switch (type) {
      case MD_TEXT_NULLCHAR:
        _pending += QChar(QChar::ReplacementCharacter);
        break;
      case MD_TEXT_BR:
        // A line separator breaks the line inside the same block, so the paragraph keeps its
        // margins and list place.
        _pending += QChar(QChar::LineSeparator);
        break;
      case MD_TEXT_SOFTBR:
        _pending += QChar(' ');
        break;
      case MD_TEXT_ENTITY:
        _pending += decode_entity(piece);
        break;
      default:
        _pending += piece;
    }
    return 0;
  }

 private:
  // One open list. `items` counts hand-numbered items only, and `list` stays null until the first
  // item creates the Qt list.
  struct ListLevel {
    bool ordered = false;
    qint64 start = 1;
    QChar delimiter = QChar('.');
    int items = 0;
    QTextList* list = nullptr;
  };
  // An image whose span is still open; `format` already carries the link, if it got one.
  struct Image {
    int start = 0;
    QString src;
    QString title;
    QTextCharFormat format;
  };

  // Inserts with the innermost format, so it must run before _formats or the cursor changes.
  void _flush_text() {
    if (_pending.isEmpty()) return;
    _cursor.insertText(_pending, _formats.last());
    _pending.clear();
  }

  // Fills what the span format leaves unset from the document's font, so a number is measured in
  // the font it is drawn with.
  QFont _number_font() const {
    return _formats.last().font().resolve(_cursor.document()->defaultFont());
  }

  void _code_look(QTextCharFormat& format) const {
    format.setFontFamilies({_look.code_font.family()});
    format.setFontFixedPitch(true);
  }

  void _make_link(QTextCharFormat& format, const QString& href) const {
    format.setAnchor(true);
    format.setAnchorHref(href);
    format.setFontUnderline(true);
    if (_look.link.isValid()) format.setForeground(_look.link);
  }

  // The cap stops the growth: three levels give 54, twelve give 216, and so do fifteen.
  qreal _quote_margin() const {
    return QUOTE_INDENT * std::min(_quote_depth, MAX_SHOWN_DEPTH);
  }

  QTextBlockFormat _prose_format() const {
    QTextBlockFormat format;
    format.setBottomMargin(6);
    // Marks the block for keep_reading_measure; code lines and table cells lack the mark and keep
    // the full width.
    format.setProperty(PROSE_PROPERTY, true);
    if (_quote_depth > 0) {
      format.setLeftMargin(_quote_margin());
      format.setProperty(QTextFormat::BlockQuoteLevel, std::min(_quote_depth, MAX_SHOWN_DEPTH));
      format.setForeground(qcolour(_look.code->label));
    }
    // A paragraph inside a list item lines up with the item's text.
    if (!_lists.isEmpty()) format.setIndent(std::min(int(_lists.size()), MAX_SHOWN_DEPTH));
    return format;
  }

  // Reuses an empty block at the cursor, as at the start of a document or just after a table or a
  // code box. Inserting there would leave a blank line above the content.
  void _start_block(const QTextBlockFormat& format, const QTextCharFormat& chars) {
    if (_fresh) {
      _cursor.setBlockFormat(format);
      _cursor.setBlockCharFormat(chars);
      _fresh = false;
    } else {
      _cursor.insertBlock(format, chars);
    }
  }

  void _start_paragraph(const QTextBlockFormat& format, const QTextCharFormat& chars) {
    _resume = false;
    if (_item_fresh) {
      // The first paragraph of a loose list item is the item's own line.
      _item_fresh = false;
      // Starts from the item's present format, so its indent and task marker survive. Only a
      // heading level is taken over, as for an item that begins with a heading.
      QTextBlockFormat merged = _cursor.blockFormat();
      if (format.headingLevel() > 0) merged.setHeadingLevel(format.headingLevel());
      _cursor.setBlockFormat(merged);
      _cursor.setBlockCharFormat(chars);
      return;
    }
    if (_in_cell) {
      _in_cell = false;
      return;
    }
    _start_block(format, chars);
  }

  // Makes the block at the cursor an item of the innermost list. Past MAX_SHOWN_DEPTH it does
  // nothing, and the item stays an indented block without a marker.
  void _join_list() {
    if (_lists.isEmpty() || _lists.size() > MAX_SHOWN_DEPTH) return;
    ListLevel& level = _lists.last();
    if (level.ordered && level.start != 1) {
      // This Qt numbers every list from 1: a list that starts elsewhere writes its numbers
      // into its items' text, where a screen reader reads them and a copy keeps them. The
      // number hangs in the indent, so the items' text lines up as in any list.
      const QString number =
          QStringLiteral("%1%2 ").arg(level.start + level.items).arg(level.delimiter);
      // For a list starting at 5, the third item finds items at 2 and writes "7. ".
      QTextBlockFormat format = _cursor.blockFormat();
      format.setIndent(std::min(int(_lists.size()), MAX_SHOWN_DEPTH));
      // The negative indent pulls the first line left by exactly the number's width; wrapped lines
      // stay at the block's indent.
      format.setTextIndent(-QFontMetricsF(_number_font()).horizontalAdvance(number));
      format.setProperty(HAND_NUMBERED_PROPERTY, true);
      _cursor.setBlockFormat(format);
      _cursor.insertText(number, _formats.last());
      ++level.items;
      return;
    }
    // The list's own indent places its items; the block's would move them one step further
    // than the paragraphs that follow inside the item.
    QTextBlockFormat item = _cursor.blockFormat();
    item.setIndent(0);
    _cursor.setBlockFormat(item);
    if (level.list) {
      level.list->add(_cursor.block());
      return;
    }
    QTextListFormat format;
    const int depth = int(_lists.size());
    if (level.ordered) {
      format.setStyle(QTextListFormat::ListDecimal);
      format.setNumberSuffix(level.delimiter);
    } else {
      static constexpr QTextListFormat::Style bullets[] = {
          QTextListFormat::ListDisc, QTextListFormat::ListCircle, QTextListFormat::ListSquare};
      // The three bullets repeat with depth: depth 4 has index 0 and is a disc again.
      format.setStyle(bullets[(depth - 1) % 3]);
    }
    format.setIndent(depth);
    // createList also makes the current block its first item; later items join through the stored
    // pointer.
    level.list = _cursor.createList(format);
  }

  void _start_table(int columns, int head_rows, int rows) {
    // Qt makes no table with zero rows or columns, so there is at least one of each.
    columns = std::max(1, columns);
    rows = std::max(1, rows);
    QTextTableFormat format;
    format.setBorder(1);
    format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    format.setBorderBrush(qcolour(_look.code->table_border));
    format.setBorderCollapse(true);
    format.setCellSpacing(0);
    format.setCellPadding(5);
    format.setHeaderRowCount(head_rows);
    format.setTopMargin(4);
    format.setBottomMargin(8);
    if (_quote_depth > 0) format.setLeftMargin(_quote_margin());
    if (_fresh) {
      // A table cannot take the place of an empty first block: that block stays, empty.
      _fresh = false;
    }
    _table = _cursor.insertTable(rows, columns, format);
    // Kept for _leave_table, which needs to know which rows to measure in bold.
    _head_rows = head_rows;
    _row = -1;
    _column = -1;
  }

  // Moves the cursor into the next cell, where the text events that follow will write. A cell
  // outside the table's size is not entered.
  void _enter_cell(bool header, MD_ALIGN align) {
    if (!_table || _row >= _table->rows() || _column >= _table->columns()) return;
    QTextTableCell cell = _table->cellAt(_row, _column);
    if (header || _row < _head_rows) {
      QTextTableCellFormat tint = cell.format().toTableCellFormat();
      tint.setBackground(qcolour(_look.code->table_header));
      cell.setFormat(tint);
    }
    _cursor = cell.firstCursorPosition();
    QTextBlockFormat format;
    if (align == MD_ALIGN_CENTER) format.setAlignment(Qt::AlignHCenter);
    if (align == MD_ALIGN_RIGHT) format.setAlignment(Qt::AlignRight);
    // Replaces the cell's block format, so no quote margin, list indent or prose mark gets into a
    // table.
    _cursor.setBlockFormat(format);
    if (header) {
      QTextCharFormat bold = _formats.last();
      bold.setFontWeight(QFont::Bold);
      _formats.append(bold);
      _cell_bold = true;
    }
  }

  void _leave_table() {
    if (!_table) return;
    // Waits until the table ends, as the widths depend on the text of all its cells.
    measure_table_columns(_table, _head_rows);
    // The cursor is still in the last cell it entered; one past the table's last position is the
    // block behind it.
    _cursor.setPosition(_table->lastPosition() + 1);
    _table = nullptr;
    // The block after a table is new and empty: the next block goes there.
    _fresh = true;
  }

  // Writes the collected code as a framed box: an empty header block first, then one block per
  // line. Line n of the code is therefore block header_block + 1 + n, which colour_code_lines
  // counts on.
  void _show_code() {
    QString code = _code_text;
    // The parser ends the last line with a newline too. Without the cut, "a\nb\n" would split into
    // three lines, the last one empty.
    if (code.endsWith(QChar('\n'))) code.chop(1);
    const CodeColours& colours = *_look.code;
    QTextFrameFormat frame;
    frame.setBackground(qcolour(colours.block_background));
    frame.setBorder(1);
    frame.setBorderBrush(qcolour(colours.block_border));
    frame.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    frame.setPadding(8);
    frame.setTopMargin(4);
    frame.setBottomMargin(8);
    // A frame ignores block indents, so the list depth is turned into a margin: one quote level
    // and two list levels give 18 + 48 = 66.
    frame.setLeftMargin(_quote_margin() + (_lists.isEmpty() ? 0 : 24 * std::min(int(_lists.size()), MAX_SHOWN_DEPTH)));
    _fresh = false;
    QTextFrame* box = _cursor.insertFrame(frame);
    (void)box;
    QTextBlockFormat header;
    header.setProperty(CODE_HEADER_PROPERTY, true);
    header.setNonBreakableLines(true);
    header.setLineHeight(CODE_HEADER_HEIGHT, QTextBlockFormat::FixedHeight);
    // insertFrame left the cursor in the frame's first block, which becomes the header row with
    // its fixed height.
    _cursor.setBlockFormat(header);
    // The code goes in twice: the first copy may be replaced by the answer's exact text in
    // keep_exact_code, while the second stays as displayed, for matching with the document's
    // lines.
    ShownCode shown{code, code, _code_language, _cursor.block().blockNumber(), _code_fenced};

    QTextBlockFormat line_format;
    line_format.setNonBreakableLines(true);
    line_format.setProperty(QTextFormat::BlockCodeFence, QChar('`'));
    if (!_code_language.isEmpty()) {
      line_format.setProperty(QTextFormat::BlockCodeLanguage, _code_language);
    }
    const QList<QStringView> lines = QStringView(code).split(QChar('\n'));
    // A long block in a known language is shown plain now and only marked, so highlighting it does
    // not delay the answer. An unknown language is not marked, as there would be nothing to add.
    shown.coloured_later = lines.size() > COLOURED_AT_ONCE_LINES &&
                           !highlight_language_file(_code_language).isEmpty();
    const QList<QList<CodeRun>> runs =
        shown.coloured_later ? QList<QList<CodeRun>>{} : highlight_code(_code_language, code);
    const QTextCharFormat plain = code_text_format(_look);
    for (qsizetype n = 0; n < lines.size(); ++n) {
      // There are fewer runs than lines when the language is unknown or the colouring waits; such
      // lines are inserted plain.
      _cursor.insertBlock(line_format, plain);
      insert_code_line(_cursor, lines.at(n), n < runs.size() ? runs.at(n) : QList<CodeRun>{},
                       _look);
    }
    // Steps out of the frame into the empty block behind it, which the next content takes over.
    _cursor.setPosition(_cursor.currentFrame()->lastPosition() + 1);
    _fresh = true;
    _item_fresh = false;
    _code_blocks.append(shown);
  }

  QTextCursor& _cursor;
  // True while the cursor's block is empty and free to be used by the next block.
  bool _fresh;
  const MarkdownLook& _look;
  QList<QTextCharFormat> _formats;
  // Text received but not yet inserted; it belongs to the format on top of _formats.
  QString _pending;
  int _quote_depth = 0;
  QList<ListLevel> _lists;
  bool _item_fresh = false;
  // Set after display math: further text of the paragraph needs a new block in _paragraph_format.
  bool _resume = false;
  QTextBlockFormat _paragraph_format;
  QTextTable* _table = nullptr;
  int _head_rows = 0;
  int _row = -1;
  int _column = -1;
  bool _in_cell = false;
  bool _cell_bold = false;
  bool _in_code = false;
  bool _code_fenced = false;
  QString _code_text;
  QString _code_language;
  int _link_depth = 0;
  QList<Image> _images;
  QList<ShownCode> _code_blocks;
};

// Code as the parser gives it, with its leading tabs as spaces (tab stops of 4).
QString with_leading_tabs_expanded(const QString& code) {
  QString out;
  out.reserve(code.size());
  bool leading = true;
  int column = 0;
  for (const QChar c : code) {
    if (c == QChar('\n')) {
      leading = true;
      column = 0;
      out += c;
    } else if (leading && c == QChar('\t')) {
      // Tab stops depend on the column: at column 2 the next stop is 4 and the tab becomes two
      // spaces, at column 4 it is 8 and becomes four.
      const int next = (column / 4 + 1) * 4;
      out += QString(next - column, QChar(' '));
      column = next;
    } else {
      if (c != QChar(' ')) leading = false;
      ++column;
      out += c;
    }
  }
  return out;
}

// The parser turns a code line's leading tabs into spaces; "Copy code" gives the code as the
// answer wrote it, so each fenced block takes its text from the answer's own fences.
void keep_exact_code(QList<ShownCode>& shown, const QString& markdown) {
  // Without tabs the displayed code needs no correction, and the second scan is saved.
  if (!markdown.contains(QChar('\t'))) return;
  const QList<FencedBlock> written = fenced_code_blocks(markdown);
  qsizetype next = 0;
  for (ShownCode& code : shown) {
    if (!code.fenced) continue;
    // Searches onward from the last match, so two blocks that look alike once expanded each get
    // their own source. A block without a match keeps the parser's text and leaves the search
    // position alone.
    for (qsizetype i = next; i < written.size(); ++i) {
      if (with_leading_tabs_expanded(written.at(i).code) == code.code) {
        code.code = written.at(i).code;
        next = i + 1;
        break;
      }
    }
  }
}

}  // namespace

// The base look of code. insert_code_line changes just the colour for tokens, so coloured and
// plain parts share one font.
QTextCharFormat code_text_format(const MarkdownLook& look) {
  QTextCharFormat plain;
  plain.setFontFamilies({look.code_font.family()});
  plain.setFontFixedPitch(true);
  plain.setForeground(qcolour(look.code->text));
  return plain;
}

void insert_code_line(QTextCursor& cursor, QStringView line, const QList<CodeRun>& runs,
                      const MarkdownLook& look) {
  const QTextCharFormat plain = code_text_format(look);
  int done = 0;
  for (const CodeRun& run : runs) {
    // Runs must follow one another without a gap. In a line of 10 characters, a run over 0 to 2
    // followed by one starting at 5 stops the loop, and characters 3 to 9 are inserted plain
    // below, so no text is lost.
    if (run.start != done || run.start + run.length > line.size()) break;
    QTextCharFormat token = plain;
    token.setForeground(token_colour(*look.code, run.kind.toStdString()));
    cursor.insertText(line.mid(run.start, run.length).toString(), token);
    done = run.start + run.length;
  }
  if (done < line.size()) cursor.insertText(line.mid(done).toString(), plain);
}

// Looks at the single line that begins at `from`, and accepts a fence there only at the margin: an
// indented one gives no value.
std::optional<CodeFence> fence_opened_at(const QString& markdown, int from) {
  const int end = int(markdown.indexOf(QChar('\n'), from));
  if (end < 0) return std::nullopt;  // the line may still grow
  QStringView line = QStringView(markdown).mid(from, end - from);
  if (line.endsWith(QChar('\r'))) line.chop(1);
  const QChar mark = line.isEmpty() ? QChar() : line.at(0);
  if (mark != QChar('`') && mark != QChar('~')) return std::nullopt;
  int run = 0;
  while (run < line.size() && line.at(run) == mark) ++run;
  if (run < 3) return std::nullopt;
  // A backtick fence's info cannot hold a backtick: such a line is a paragraph.
  if (mark == QChar('`') && line.mid(run).contains(QChar('`'))) return std::nullopt;
  // For "```py" at position 0 the newline is at 5, so the run is 3 and the code starts at 6.
  return CodeFence{mark, run, end + 1};
}

// Returns the position after the closing line, or -1 while the fence is open; code_end is written
// only when it is closed. With "x" as the one code line after "```py", the code starts at 6, the
// closing line at 8, and the result is 12.
int fence_closed_at(const QString& markdown, const CodeFence& fence, int* code_end) {
  int line_start = fence.code_start;
  const int size = int(markdown.size());
  while (line_start < size) {
    const int line_end = int(markdown.indexOf(QChar('\n'), line_start));
    if (line_end < 0) return -1;  // the last line may still become the closing one
    QStringView line = QStringView(markdown).mid(line_start, line_end - line_start);
    int indent = 0;
    while (indent < line.size() && indent < 4 && line.at(indent) == QChar(' ')) ++indent;
    QStringView rest = line.mid(indent);
    int run = 0;
    while (run < rest.size() && rest.at(run) == fence.mark) ++run;
    // A closing line has at most three spaces of indent, a run at least as long as the opening
    // one, and nothing but blanks after it. Shorter runs are code, so a fence of four can contain
    // a fence of three.
    if (indent < 4 && run >= fence.length && rest.mid(run).trimmed().isEmpty()) {
      if (code_end) *code_end = line_start;
      return line_end + 1;
    }
    line_start = line_end + 1;
  }
  return -1;
}

MarkdownLook markdown_look(const Palette& palette) {
  MarkdownLook look;
  look.link = QColor(palette.value("accent"));
  look.code_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Stores the address of the colours, so they must stay alive as long as the look is used.
  look.code = &code_colours(palette);
  return look;
}

QList<ShownCode> append_markdown(QTextCursor& cursor, bool fresh, const QString& markdown,
                                 const MarkdownLook& look, bool* ends_fresh) {
  Builder builder(cursor, fresh, look);
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = PARSER_FLAGS;
  // md4c takes plain function pointers, so these lambdas capture nothing and reach the Builder
  // through the user pointer given to md_parse.
  parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
    return static_cast<Builder*>(self)->enter_block(type, detail);
  };
  parser.leave_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
    return static_cast<Builder*>(self)->leave_block(type, detail);
  };
  parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
    return static_cast<Builder*>(self)->enter_span(type, detail);
  };
  parser.leave_span = [](MD_SPANTYPE type, void* detail, void* self) {
    return static_cast<Builder*>(self)->leave_span(type, detail);
  };
  parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    return static_cast<Builder*>(self)->text(type, text, size);
  };
  // Lone surrogates become U+FFFD here; md4c reads UTF-8.
  const QByteArray utf8 = markdown.toUtf8();
  md_parse(utf8.constData(), MD_SIZE(utf8.size()), &parser, &builder);
  // Flushes the last text, so it has to run before the cursor is used again.
  const bool fresh_end = builder.finish();
  if (ends_fresh) *ends_fresh = fresh_end;
  QList<ShownCode> shown = builder.take_code();
  keep_exact_code(shown, markdown);
  return shown;
}

QList<ShownCode> render_markdown(QTextDocument* document, const QString& markdown,
                                 const MarkdownLook& look) {
  // A cleared document still has one empty block, which is why the content is appended as fresh.
  document->clear();
  QTextCursor cursor(document);
  // Grouping the edits lets the document update its layout once, at the end.
  cursor.beginEditBlock();
  QList<ShownCode> shown = append_markdown(cursor, true, markdown, look);
  cursor.endEditBlock();
  return shown;
}

// Finds where the last top-level block starts, at or after `from`. In "a\n\nb\n\nc" the result
// moves from 0 to 3 and then to 6, the start of the unfinished "c". Without a later block start it
// returns `from`.
int last_block_start(const QString& markdown, int from) {
  int found = from;
  bool blank_before = false;
  QChar fence;
  int fence_length = 0;
  int line_start = from;
  const int size = int(markdown.size());
  while (line_start < size) {
    int line_end = int(markdown.indexOf(QChar('\n'), line_start));
    if (line_end < 0) {
      // The last line may still grow; begun at the margin after a blank line, it is a new block.
      if (fence_length == 0 && blank_before && markdown.at(line_start) != QChar(' ') &&
          markdown.at(line_start) != QChar('\t') && markdown.at(line_start) != QChar('\r')) {
        found = line_start;
      }
      break;
    }
    const QStringView line = QStringView(markdown).mid(line_start, line_end - line_start);
    int indent = 0;
    while (indent < line.size() && line.at(indent) == QChar(' ')) ++indent;
    const QStringView rest = line.mid(indent);
    int run = 0;
    const QChar first = rest.isEmpty() ? QChar() : rest.at(0);
    if (first == QChar('`') || first == QChar('~')) {
      while (run < rest.size() && rest.at(run) == first) ++run;
    }
    // Inside a fence nothing starts a block: blank lines and lines at the margin are code until
    // the closing line.
    if (fence_length > 0) {
      if (indent < 4 && first == fence && run >= fence_length && rest.mid(run).trimmed().isEmpty()) {
        fence_length = 0;
      }
      blank_before = false;
    } else if (rest.trimmed().isEmpty()) {
      blank_before = true;
    } else {
      // A line at the margin after a blank line starts a block of its own; an indented one
      // may still belong to the list item or the code above.
      if (blank_before && indent == 0) found = line_start;
      blank_before = false;
      // A fence at the margin ends whatever came before it: its code is a block of its own.
      if (indent == 0 && fence_opened_at(markdown, line_start)) found = line_start;
      if (indent < 4 && run >= 3) {
        fence = first;
        fence_length = run;
      }
    }
    line_start = line_end + 1;
  }
  return found;
}

// Colours up to `count` lines from line `from` and returns the line to go on with. The session
// carries open comments and strings from line to line, so the lines must come in order, without
// gaps or repeats.
int colour_code_lines(QTextDocument* document, const ShownCode& code,
                      CodeHighlightSession& session, int from, int count,
                      const CodeColours& colours) {
  const QList<QStringView> lines = QStringView(code.displayed).split(QChar('\n'));
  const int last = std::min<int>(int(lines.size()), from + count);
  QTextBlock block = document->findBlockByNumber(code.header_block + 1 + from);
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  int n = from;
  for (; n < last && block.isValid() && session.valid(); ++n, block = block.next()) {
    const QList<CodeRun> runs = session.next_line(lines.at(n));
    // The shown line must still be the code's: a document changed meanwhile is left alone.
    if (block.length() - 1 != lines.at(n).size()) break;
    for (const CodeRun& run : runs) {
      // Plain code already has its colour from the insertion, and a run past the line's end would
      // reach into the next block.
      if (run.kind == QLatin1String("normal") || run.start + run.length > lines.at(n).size()) {
        continue;
      }
      QTextCharFormat token;
      token.setForeground(token_colour(colours, run.kind.toStdString()));
      cursor.setPosition(block.position() + run.start);
      cursor.setPosition(block.position() + run.start + run.length, QTextCursor::KeepAnchor);
      // Merging changes the foreground alone and keeps the font the line was inserted with.
      cursor.mergeCharFormat(token);
    }
  }
  cursor.endEditBlock();
  // Stopping before `last` means the document or the session no longer fits. Returning the full
  // line count then makes the caller treat the block as finished.
  return n < last ? int(lines.size()) : n;
}

void keep_tables_readable(QTextDocument* document, qreal width) {
  const qreal column_cap =
      QFontMetricsF(document->defaultFont()).averageCharWidth() * TABLE_COLUMN_CHARS;
  for (QTextFrame* frame : document->rootFrame()->childFrames()) {
    auto* table = qobject_cast<QTextTable*>(frame);
    if (!table) continue;
    QTextTableFormat format = table->format();
    const QVariantList lines = format.property(TABLE_LINE_WIDTHS_PROPERTY).toList();
    const QVariantList words = format.property(TABLE_WORD_WIDTHS_PROPERTY).toList();
    // Skips tables that carry no measurements for their present columns.
    if (lines.size() != table->columns() || words.size() != table->columns()) continue;
    // What a column needs besides its text: with a padding of 5 and a border of 1 this is 10 + 2 +
    // 2 = 14.
    const qreal chrome = 2 * format.cellPadding() + 2 * format.border() + 2;
    qreal whole = format.leftMargin() + 2 * document->documentMargin();
    for (const QVariant& line : lines) whole += line.toReal() + chrome;
    // A table that fits is laid out by Qt across the width; one that does not keeps its words
    // whole (a column as wide as its longest line, up to a measure) and scrolls sideways.
    QList<QTextLength> columns;
    if (whole > width) {
      for (qsizetype i = 0; i < lines.size(); ++i) {
        // With a cap of 250, a column whose longest line is 500 and longest word 80 gets 250; if
        // the longest word is 300, it gets 300, because words are not broken.
        const qreal shown =
            std::max(words.at(i).toReal(), std::min(lines.at(i).toReal(), column_cap));
        columns.append(QTextLength(QTextLength::FixedLength, std::ceil(shown + chrome)));
      }
    }
    // Setting a format causes a new layout, so an unchanged table is left alone. The list is empty
    // for a table that fits, which also lifts limits set at a narrower width.
    if (format.columnWidthConstraints() == columns) continue;
    format.setColumnWidthConstraints(columns);
    table->setFormat(format);
  }
}

void keep_reading_measure(QTextDocument* document, qreal width, int from_position) {
  const qreal measure = QFontMetricsF(document->defaultFont()).averageCharWidth() *
                        READING_MEASURE_CHARS;
  // At a width of 900 and an average character of 7, the measure is 616 and the margin 284. A
  // narrower view gives 0, never a negative margin.
  const qreal margin = std::max<qreal>(0, std::floor(width - measure));
  QTextCursor cursor(document);
  bool editing = false;
  // A position past 0 limits the work to the blocks from there on; one that matches no block falls
  // back to the whole document.
  const QTextBlock first =
      from_position > 0 ? document->findBlock(from_position) : document->begin();
  for (QTextBlock block = first.isValid() ? first : document->begin(); block.isValid();
       block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    if (!format.hasProperty(PROSE_PROPERTY) || format.rightMargin() == margin) continue;
    // The edit block opens at the first real change, so a call that finds every margin right does
    // not touch the document.
    if (!editing) {
      cursor.beginEditBlock();
      editing = true;
    }
    format.setRightMargin(margin);
    cursor.setPosition(block.position());
    cursor.setBlockFormat(format);
  }
  if (editing) cursor.endEditBlock();
}

}  // namespace pellora::client
