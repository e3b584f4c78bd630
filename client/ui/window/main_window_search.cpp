// Search in the chat list: the title filter at each key, rows with snippets for chats found by
// their messages once typing pauses, Enter opening the first result, and an opened result
// showing its match.
#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "client/ui/access/accessible_names.h"
#include "client/ui/cards/answer_browser.h"
#include "client/ui/cards/message_widget.h"
#include "client/core/chat_search.h"
#include "client/ui/chat_list/chat_list_model.h"
#include "client/ui/chat_list/chat_list_view.h"
#include "client/ui/widgets/text_marks.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

void PelloraMainWindow::_search_text_changed(const QString& text) {
  // The titles are filtered within the keystroke; the messages are searched once typing pauses,
  // off this thread, and only the results for the text the field then holds are shown.
  {
    const QSignalBlocker blocker(_sidebar.chat_list->selectionModel());
    _sidebar.chat_list->chat_model()->set_title_filter(text);
  }
  _reveal.search_matches.clear();
  _open_first_when_found = false;
  _sidebar.chat_search->set_text(text);
  _mark_open_chat();
  _show_empty_page_if_nothing_listed();
}

void PelloraMainWindow::_message_matches_found(const QString& text,
                                               const std::vector<MessageMatch>& matches) {
  if (text != _sidebar.search_box->text()) return;  // the field changed since; a newer one comes
  ChatListModel* model = _sidebar.chat_list->chat_model();
  {
    const QSignalBlocker blocker(_sidebar.chat_list->selectionModel());
    model->set_message_matches(matches);
  }
  // The chats listed with a snippet are those found only by their messages.
  QHash<QString, const MessageMatch*> by_chat;
  by_chat.reserve(qsizetype(matches.size()));
  for (const MessageMatch& match : matches) by_chat.insert(match.chat_id, &match);
  _reveal.search_matches.clear();
  for (int row = model->rowCount() - 1; row >= 0 && !model->row(row).snippet.isEmpty(); --row) {
    if (const MessageMatch* match = by_chat.value(model->row(row).chat_id)) {
      _reveal.search_matches.insert(match->chat_id, *match);
    }
  }
  _mark_open_chat();
  if (std::exchange(_open_first_when_found, false)) _open_first_result();
}

void PelloraMainWindow::set_message_search_available(bool available) {
  _sidebar.chat_search->set_message_search_available(available);
  if (!available) {
    {
      const QSignalBlocker blocker(_sidebar.chat_list->selectionModel());
      _sidebar.chat_list->chat_model()->set_message_matches({});
    }
    _reveal.search_matches.clear();
    _mark_open_chat();
  }
}

void PelloraMainWindow::_open_first_result() {
  // Title matches come first, so a listed first row is the first result even while the
  // messages are still being searched; with none listed yet, the first message match opens.
  if (_sidebar.chat_list->count() == 0) {
    _open_first_when_found = _sidebar.chat_search->pending();
    return;
  }
  _select_chat_from_row(_sidebar.chat_list->chat_id_at(0));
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
