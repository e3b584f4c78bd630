/*
 * Shows one chat as a pill with a shortened title, an options button and, for a chat found by
 * search, a snippet line below the title. The full title, pin state and snippet are kept as given,
 * and the label texts are worked out from them again whenever the content or the width changes.
 * Presses leave as signals carrying the chat id held at that moment, so a row can be given another
 * chat without reconnecting. The first set_snippet call rebuilds the layout for a second line,
 * which then stays.
 */
#include "client/ui/chat_list/chat_list_row.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "client/ui/access/accessible_names.h"
#include "client/ui/widgets/plain_text.h"

namespace pellora::client {

namespace {
const QString STAR_PREFIX = QStringLiteral("\u2605  ");
}

ChatListRow::ChatListRow(const QString& chat_id, const QString& title, bool pinned, QWidget* parent)
    : QFrame(parent), _chat_id(chat_id), _full_title(title), _pinned(pinned) {
  setObjectName("ChatPill");
  setProperty("selected", false);
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(48);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 5, 7, 5);
  layout->setSpacing(7);

  _title_label = new QLabel(_shown_title(), this);
  _title_label->setTextFormat(Qt::PlainText);  // a title is text, never markup
  _title_label->setObjectName("ChatPillTitle");
  _title_label->setToolTip(plain_tooltip(title));
  // Presses pass through the label to the row, whose mousePressEvent emits clicked.
  _title_label->setAttribute(Qt::WA_TransparentForMouseEvents);
  _title_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout->addWidget(_title_label, 1);

  _menu_button = new QPushButton(QString(QChar(0x22EF)), this);
  _menu_button->setObjectName("ChatMenuButton");
  _menu_button->setToolTip("Chat options");
  connect(_menu_button, &QPushButton::clicked, this, [this] {
    // A point in screen coordinates, 2 pixels under the button's lower left corner.
    const QPoint point = _menu_button->mapToGlobal(QPoint(0, _menu_button->height() + 2));
    emit menu_requested(_chat_id, point);
  });
  layout->addWidget(_menu_button);
  // Reaches the title label and the button through the row, so both must exist by now.
  name_chat_row(*this);
}

void ChatListRow::set_chat(const QString& chat_id, const QString& title, bool pinned) {
  // Two chats can share a title and pin state, so the id is stored even when nothing visible
  // changes; otherwise a click would report the previous chat.
  const bool renamed = title != _full_title || pinned != _pinned;
  _chat_id = chat_id;
  if (!renamed) return;
  _full_title = title;
  _pinned = pinned;
  _title_label->setToolTip(plain_tooltip(title));
  _title_label->setText(_title_label->fontMetrics().elidedText(
      _shown_title(), Qt::ElideRight, available_title_width(width())));
  name_chat_row(*this);
}

bool ChatListRow::is_selected() const {
  return property("selected").toBool();
}

// The property is the only store of this state, so the style sheet and is_selected() cannot
// disagree. An unchanged value returns early to spare the costly polish.
void ChatListRow::set_selected(bool selected) {
  if (selected == is_selected()) return;
  setProperty("selected", selected);
  // Property selectors are only re-read on a polish; the title label's rule depends on it too.
  style()->unpolish(this);
  style()->polish(this);
  style()->unpolish(_title_label);
  style()->polish(_title_label);
  update();
}

// A row of 300 leaves 242 for the title; from 128 downwards the floor of 70 applies.
int ChatListRow::available_title_width(int row_width) {
  return std::max(70, row_width - 58);
}

QString ChatListRow::_shown_title() const {
  return _pinned ? STAR_PREFIX + _full_title : _full_title;
}

void ChatListRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit clicked(_chat_id);
  QFrame::mousePressEvent(event);
}

// Shortens from the full title, not from the label's text, so a row that widens gets its cut
// letters back.
void ChatListRow::resizeEvent(QResizeEvent* event) {
  const int available = available_title_width(event->size().width());
  _title_label->setText(
      _title_label->fontMetrics().elidedText(_shown_title(), Qt::ElideRight, available));
  if (_snippet_label) _show_snippet(event->size().width());
  QFrame::resizeEvent(event);
}

void ChatListRow::set_snippet(const QString& text, const QList<SearchMark>& marks) {
  _snippet = text;
  _snippet_marks = marks;
  if (!_snippet_label) {
    auto* row = static_cast<QHBoxLayout*>(layout());
    // The title moves into a vertical layout with the snippet, put back at index 0 so the options
    // button stays on the right.
    row->removeWidget(_title_label);
    auto* lines = new QVBoxLayout();
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    lines->addWidget(_title_label);
    _snippet_label = new QLabel(this);
    _snippet_label->setObjectName("Muted");
    _snippet_label->setTextFormat(Qt::RichText);
    _snippet_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    _snippet_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _snippet_label->setToolTip(plain_tooltip(text));
    lines->addWidget(_snippet_label);
    row->insertLayout(0, lines, 1);
    setFixedHeight(SNIPPET_ROW_HEIGHT);
  }
  _snippet_label->setToolTip(plain_tooltip(text));
  _show_snippet(width());
}

void ChatListRow::_show_snippet(int row_width) {
  // Shortened as plain text first, so a mark is never cut inside its markup.
  const QString shown = _snippet_label->fontMetrics().elidedText(_snippet, Qt::ElideRight,
                                                                 available_title_width(row_width));
  // A shortened text ends in one ellipsis character that is not part of the snippet: "hello w…"
  // has 8 characters, of which 7 are kept.
  const qsizetype kept =
      shown == _snippet ? shown.size() : std::max<qsizetype>(0, shown.size() - 1);
  QString html;
  qsizetype at = 0;
  for (const SearchMark& mark : _snippet_marks) {
    // Marks must come in ascending order; one that overlaps the previous mark or starts past the
    // kept text is dropped. With 7 kept, a mark at 6 of length 5 ends at 7.
    if (mark.start < at || mark.start >= kept) continue;
    const qsizetype end = std::min<qsizetype>(kept, mark.start + mark.length);
    html += shown.mid(at, mark.start - at).toHtmlEscaped();
    html += QStringLiteral("<b>") + shown.mid(mark.start, end - mark.start).toHtmlEscaped() +
            QStringLiteral("</b>");
    at = end;
  }
  html += shown.mid(at).toHtmlEscaped();
  _snippet_label->setText(html);
}

}  // namespace pellora::client
