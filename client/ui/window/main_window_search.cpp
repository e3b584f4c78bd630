// Message search in the chat list: rows with snippets for chats found by their messages, Enter
// opening the first result, and an opened result showing its match.
#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "client/ui/access/accessible_names.h"
#include "client/ui/cards/answer_browser.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/widgets/text_marks.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

void PelloraMainWindow::_append_message_matches() {
  _reveal.search_matches.clear();
  const QString query = _sidebar.search_box->text();
  if (query.trimmed().toUcs4().size() < MIN_MESSAGE_SEARCH_LENGTH) return;
  if (!db->message_index_ready()) return;  // titles only until every message is in the index
  std::vector<MessageMatch> matches;
  try {
    matches = db->search_messages(user_id, query);
  } catch (const StoreError& error) {
    // The title matches stay listed; a failing message search must not take the list with it.
    qWarning("Message search failed: %s", error.what());
    return;
  }
  QSet<QString> listed;
  for (int i = 0; i < _sidebar.chat_list->count(); ++i) {
    listed.insert(_sidebar.chat_list->item(i)->data(Qt::UserRole).toString());
  }
  for (const MessageMatch& match : matches) {
    if (listed.contains(match.chat_id)) continue;  // title matches keep their place
    const auto chat = db->chat(match.chat_id);
    if (!chat) continue;
    auto* item = new QListWidgetItem;
    item->setData(Qt::UserRole, chat->id);
    item->setSizeHint(QSize(0, ChatListRow::SNIPPET_ROW_HEIGHT + 2));
    item->setData(Qt::AccessibleTextRole, chat_row_accessible_name(chat->title, chat->pinned));
    _sidebar.chat_list->addItem(item);
    auto* row = new ChatListRow(chat->id, chat->title, chat->pinned);
    row->set_snippet(match.snippet, match.marks);
    _sidebar.chat_list->setItemWidget(item, row);
    connect(row, &ChatListRow::clicked, this, &PelloraMainWindow::_select_chat_from_row);
    connect(row, &ChatListRow::menu_requested, this, &PelloraMainWindow::_show_chat_menu);
    if (current_chat_id && chat->id == *current_chat_id) {
      _sidebar.chat_list->setCurrentItem(item);
      item->setSelected(true);
    }
    _reveal.search_matches.insert(chat->id, match);
  }
}

void PelloraMainWindow::_open_first_result() {
  if (_sidebar.chat_list->count() == 0) return;
  _select_chat_from_row(_sidebar.chat_list->item(0)->data(Qt::UserRole).toString());
}

void PelloraMainWindow::_reveal_search_match(const QString& chat_id) {
  if (!current_chat_id || *current_chat_id != chat_id) return;
  if (!_reveal.begin(chat_id, search_terms(_sidebar.search_box->text()))) return;
  // The chat opens at its match, not at its newest message (done by the coming bottom scroll).
  _conversation.anchor_to_bottom = false;
}

void PelloraMainWindow::_finish_reveal() {
  const auto [message_id, terms] = _reveal.take();
  auto find_target = [&]() -> MessageWidget* {
    for (int i = 0; i < _conversation.messages_layout->count(); ++i) {
      auto* card = qobject_cast<MessageWidget*>(_conversation.messages_layout->itemAt(i)->widget());
      if (card && card->message_id() == message_id) return card;
    }
    return nullptr;
  };
  MessageWidget* target = find_target();
  // Deep in a long chat: the page that holds the match is read first.
  if (!target && _show_saved_message(message_id)) target = find_target();
  QScrollBar* bar = _conversation.scroll->verticalScrollBar();
  if (!target) {
    bar->setValue(bar->maximum());
    return;
  }
  _conversation.anchor_to_bottom = false;
  target->ensure_built();
  QColor background(theme.value("accent"));
  background.setAlpha(110);
  mark_terms(target->browser(), terms, background);
  _conversation.messages_layout->activate();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // The first mark a third of the way down the view, so the text before it shows too.
  int y = target->y();
  const QList<QTextEdit::ExtraSelection> marks = target->browser()->extraSelections();
  if (!marks.isEmpty()) {
    // A match in a table or code block wider than the card: that block scrolls to it.
    if (auto* answer = qobject_cast<AnswerBrowser*>(target->browser())) {
      answer->show_sideways(marks.first().cursor);
    }
    const QRect where = target->browser()->cursorRect(marks.first().cursor);
    y = target->browser()->viewport()->mapTo(_conversation.scroll_content, where.topLeft()).y();
  }
  bar->setValue(std::clamp(y - _conversation.scroll->viewport()->height() / 3, 0, bar->maximum()));
  _schedule_realize();
}

}  // namespace pellora::client
