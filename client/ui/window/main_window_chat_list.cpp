// The chat list in the sidebar, opening a stored chat, starting a draft and the chat menu.
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>

#include "client/core/chat_search.h"
#include "client/ui/access/accessible_names.h"
#include "client/ui/access/value_label.h"
#include "client/ui/chat_list/chat_list_model.h"
#include "client/ui/chat_list/chat_list_view.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {
namespace {

constexpr int MAX_CHAT_TITLE = 120;

}  // namespace

void PelloraMainWindow::_load_chats() {
  {
    // A change of rows is no choice of the user's: the open chat is marked again after it.
    const QSignalBlocker blocker(_sidebar.chat_list->selectionModel());
    _sidebar.chat_list->chat_model()->load(db->chats(user_id));
    _sidebar.chat_list->chat_model()->set_title_filter(_sidebar.search_box->text());
  }
  _reveal.search_matches.clear();
  _sidebar.chat_search->set_text(_sidebar.search_box->text());
  _mark_open_chat();
  _show_empty_page_if_nothing_listed();
}

void PelloraMainWindow::_refresh_chat_row(const QString& chat_id) {
  std::optional<ChatRow> chat;
  try {
    chat = db->chat(chat_id);
  } catch (const StoreError& error) {
    // The row stays as it was; the next change or start shows the chat again.
    qWarning("Reading a chat for the list failed: %s", error.what());
    return;
  }
  ChatListModel* model = _sidebar.chat_list->chat_model();
  {
    const QSignalBlocker blocker(_sidebar.chat_list->selectionModel());
    if (chat && chat->user_id == user_id) {
      model->put_chat(*chat);
    } else {
      model->remove_chat(chat_id);
      _reveal.search_matches.remove(chat_id);
    }
  }
  // Its messages may match the search now (or no longer): searched again, off this thread.
  if (!_sidebar.search_box->text().isEmpty()) _sidebar.chat_search->set_text(_sidebar.search_box->text());
  _mark_open_chat();
  _show_empty_page_if_nothing_listed();
}

void PelloraMainWindow::_refresh_open_chat_row() {
  if (current_chat_id) _refresh_chat_row(*current_chat_id);
}

void PelloraMainWindow::_mark_open_chat() {
  ChatListView* list = _sidebar.chat_list;
  const int row = current_chat_id ? list->chat_model()->row_of(*current_chat_id) : -1;
  {
    // The selection follows the open chat; that is no choice of the user's to act on.
    const QSignalBlocker blocker(list->selectionModel());
    if (row >= 0) {
      list->selectionModel()->setCurrentIndex(list->chat_model()->index(row),
                                              QItemSelectionModel::ClearAndSelect);
    } else {
      list->selectionModel()->clearSelection();
      list->selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    }
  }
  list->viewport()->update();
  _sync_chat_row_selection();
}

void PelloraMainWindow::_show_empty_page_if_nothing_listed() {
  if (_sidebar.chat_list->count() == 0 && !current_chat_id)
    _conversation.content_stack->setCurrentWidget(_conversation.empty_page);
}

void PelloraMainWindow::_sync_chat_row_selection() {
  _sidebar.chat_list->set_highlighted_chat(_sidebar.chat_list->current_chat_id());
}

void PelloraMainWindow::_select_chat_from_row(const QString& chat_id) {
  // Refused before the selection moves: changing the selection from inside the list's own
  // selection change would let the view put the selection back on the refused row.
  const bool is_open = current_chat_id && *current_chat_id == chat_id;
  if (busy && !is_open) {
    _refuse_chat_switch();
    _mark_open_chat();
    return;
  }
  ChatListView* list = _sidebar.chat_list;
  const int row = list->chat_model()->row_of(chat_id);
  if (row < 0) return;
  {
    const QSignalBlocker blocker(list->selectionModel());
    list->selectionModel()->setCurrentIndex(list->chat_model()->index(row),
                                            QItemSelectionModel::ClearAndSelect);
  }
  _sync_chat_row_selection();
  // The open chat too, where a search found it by its messages: it goes to the match.
  if (!is_open || _reveal.search_matches.contains(chat_id)) _chat_selected();
}

void PelloraMainWindow::_chat_selected() {
  const QString chat_id = _sidebar.chat_list->current_chat_id();
  if (chat_id.isEmpty()) return;
  _sync_chat_row_selection();
  if (current_chat_id && *current_chat_id == chat_id) {
    // The open chat, chosen again where its messages matched a search: it opens at the match.
    if (!busy && _reveal.search_matches.contains(chat_id)) {
      load_chat(chat_id);
      _reveal_search_match(chat_id);
    }
    return;
  }
  if (busy) {
    _refuse_chat_switch();
    // Marked again once the view has finished changing its selection (see _select_chat_from_row).
    QTimer::singleShot(0, this, &PelloraMainWindow::_mark_open_chat);
    return;
  }
  load_chat(chat_id);
  _reveal_search_match(chat_id);
}

void PelloraMainWindow::_refuse_chat_switch() {
  show_information(this, "Pellora", "Stop the current response before switching chats.");
}

void PelloraMainWindow::load_chat(const QString& chat_id) {
  const auto chat = db->chat(chat_id);
  if (!chat) return;
  current_chat_id = chat_id;
  // The list shows the chat as the store has it now, marked as the open one.
  if (chat->user_id == user_id) {
    const QSignalBlocker blocker(_sidebar.chat_list->selectionModel());
    _sidebar.chat_list->chat_model()->put_chat(*chat);
  }
  _mark_open_chat();
  _remember_open_chat(chat_id);
  _set_duvizircation_mode(false);
  _composer.pending_attachments.clear();
  _refresh_attachment_row();
  _conversation.content_stack->setCurrentWidget(_conversation.chat_page);
  show_value(_top_bar.chat_title, chat->title);
  {
    const QSignalBlocker model_blocker(_top_bar.model_combo);
    const QSignalBlocker length_blocker(_top_bar.length_combo);
    const QSignalBlocker web_blocker(_top_bar.web_toggle);
    _select_combo_value(_top_bar.model_combo, chat->model);
    _select_combo_value(_top_bar.length_combo, chat->response_length.isEmpty()
                                                   ? FALLBACK_RESPONSE_LENGTH
                                                   : chat->response_length);
    _top_bar.web_toggle->setChecked(chat->web_search);
  }
  _update_web_toggle_visual();
  _clear_message_area();
  _read_chat_interviews(chat_id);
  // Showing the messages shows the list; a chat without any shows the placeholder.
  if (!_show_saved_messages(chat_id)) {
    _conversation.chat_body_stack->setCurrentWidget(_conversation.new_chat_placeholder);
  }
  _show_unsaved_answers(chat_id);
  _offer_interview_resume();
  _scroll_bottom();
}

void PelloraMainWindow::new_chat() {
  if (busy) {
    show_information(this, "Pellora", "Stop the current response before starting another chat.");
    return;
  }
  current_chat_id.reset();
  _set_duvizircation_mode(false);
  _composer.pending_attachments.clear();
  _refresh_attachment_row();
  _composer.composer->clear();
  _clear_message_area();
  show_value(_top_bar.chat_title, NEW_CHAT_TITLE);
  {
    const QSignalBlocker model_blocker(_top_bar.model_combo);
    const QSignalBlocker length_blocker(_top_bar.length_combo);
    const QSignalBlocker web_blocker(_top_bar.web_toggle);
    _select_combo_value(_top_bar.model_combo, settings.value("default_model", FALLBACK_MODEL));
    _select_combo_value(_top_bar.length_combo,
                        settings.value("default_response_length", FALLBACK_RESPONSE_LENGTH));
    _top_bar.web_toggle->setChecked(true);
  }
  _update_web_toggle_visual();
  _conversation.content_stack->setCurrentWidget(_conversation.chat_page);
  _conversation.chat_body_stack->setCurrentWidget(_conversation.new_chat_placeholder);
  _mark_open_chat();
  _composer.composer->setFocus();
}

void PelloraMainWindow::_show_chat_menu(const QString& chat_id, const QPoint& global_point) {
  const auto chat = db->chat(chat_id);
  if (!chat) return;
  QMenu menu(this);
  QAction* rename = menu.addAction("Rename");
  QAction* pin = menu.addAction(chat->pinned ? "Unpin" : "Pin to top");
  QAction* export_chat = menu.addAction(QString::fromUtf8(EXPORT_CHAT_ENTRY));
  QAction* instructions = menu.addAction(QString::fromUtf8(ANSWER_INSTRUCTIONS_ENTRY));
  QAction* remove = menu.addAction("Delete");
  QAction* chosen = menu.exec(global_point);
  if (chosen == rename) {
    _chat_menu_action(chat_id, ChatMenuChoice::Rename);
  } else if (chosen == pin) {
    _chat_menu_action(chat_id, ChatMenuChoice::TogglePin);
  } else if (chosen == export_chat) {
    _chat_menu_action(chat_id, ChatMenuChoice::Export);
  } else if (chosen == instructions) {
    _chat_menu_action(chat_id, ChatMenuChoice::AnswerInstructions);
  } else if (chosen == remove) {
    _chat_menu_action(chat_id, ChatMenuChoice::Delete);
  }
}

void PelloraMainWindow::_chat_menu_action(const QString& chat_id, ChatMenuChoice choice) {
  // Read again: the chat may have gone while the menu was open.
  const auto chat = db->chat(chat_id);
  if (!chat) return;
  const bool is_open = current_chat_id && *current_chat_id == chat_id;
  switch (choice) {
    case ChatMenuChoice::Rename: {
      bool accepted = false;
      const QString text = get_text(this, "Rename chat", "Chat title", chat->title, &accepted);
      const QString trimmed = text.trimmed();
      if (!accepted || trimmed.isEmpty()) return;
      const QString title = left_code_points(trimmed, MAX_CHAT_TITLE);
      db->update_chat(chat_id, {{"title", title}});
      if (is_open) show_value(_top_bar.chat_title, title);
      _refresh_chat_row(chat_id);
      return;
    }
    case ChatMenuChoice::Export:
      _export_chat(chat_id);
      return;
    case ChatMenuChoice::AnswerInstructions:
      _edit_chat_answer_instructions(chat_id);
      return;
    case ChatMenuChoice::TogglePin:
      db->update_chat(chat_id, {{"pinned", !chat->pinned}});
      _refresh_chat_row(chat_id);
      return;
    case ChatMenuChoice::Delete:
      if (!confirm_destructive(this, "Delete chat", "Delete this entire chat? This cannot be undone.",
                               "Delete")) {
        return;
      }
      db->delete_chat(chat_id);
      if (is_open) {
        current_chat_id.reset();
        _conversation.content_stack->setCurrentWidget(_conversation.empty_page);
        show_value(_top_bar.chat_title, "Pellora");
      }
      _refresh_chat_row(chat_id);
      return;
  }
}

}  // namespace pellora::client
