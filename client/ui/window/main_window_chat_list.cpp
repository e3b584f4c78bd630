// The chat list in the sidebar, opening a stored chat, starting a draft and the chat menu.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>

#include "client/ui/access/accessible_names.h"
#include "client/ui/access/value_label.h"
#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {
namespace {

constexpr int CHAT_ROW_HEIGHT = 50;
constexpr int MAX_CHAT_TITLE = 120;

}  // namespace

void PelloraMainWindow::_load_chats() {
  const std::vector<ChatRow> chats = db->chats(user_id, _sidebar.search_box->text());
  {
    const QSignalBlocker blocker(_sidebar.chat_list);
    // Row widgets leave by deferred deletion, so a row whose own click or menu led here is
    // never deleted under its feet.
    _sidebar.chat_list->clear();
    for (const ChatRow& chat : chats) {
      auto* item = new QListWidgetItem;
      item->setData(Qt::UserRole, chat.id);
      item->setSizeHint(QSize(0, CHAT_ROW_HEIGHT));
      item->setData(Qt::AccessibleTextRole, chat_row_accessible_name(chat.title, chat.pinned));
      _sidebar.chat_list->addItem(item);
      auto* row = new ChatListRow(chat.id, chat.title, chat.pinned);
      _sidebar.chat_list->setItemWidget(item, row);
      connect(row, &ChatListRow::clicked, this, &PelloraMainWindow::_select_chat_from_row);
      connect(row, &ChatListRow::menu_requested, this, &PelloraMainWindow::_show_chat_menu);
      if (current_chat_id && chat.id == *current_chat_id) {
        _sidebar.chat_list->setCurrentItem(item);
        item->setSelected(true);
      }
    }
    _append_message_matches();
  }
  _sync_chat_row_selection();
  if (_sidebar.chat_list->count() == 0 && !current_chat_id)
    _conversation.content_stack->setCurrentWidget(_conversation.empty_page);
}

void PelloraMainWindow::_sync_chat_row_selection() {
  QListWidgetItem* current = _sidebar.chat_list->currentItem();
  for (int i = 0; i < _sidebar.chat_list->count(); ++i) {
    QListWidgetItem* item = _sidebar.chat_list->item(i);
    if (auto* row = qobject_cast<ChatListRow*>(_sidebar.chat_list->itemWidget(item))) {
      row->set_selected(item == current);
    }
  }
}

void PelloraMainWindow::_select_chat_from_row(const QString& chat_id) {
  // Refused before the selection moves: rebuilding the list from inside the list's own
  // selection change would let the view put the selection back on the refused row.
  const bool is_open = current_chat_id && *current_chat_id == chat_id;
  if (busy && !is_open) {
    _refuse_chat_switch();
    _load_chats();
    return;
  }
  for (int i = 0; i < _sidebar.chat_list->count(); ++i) {
    QListWidgetItem* item = _sidebar.chat_list->item(i);
    if (item->data(Qt::UserRole).toString() != chat_id) continue;
    _sidebar.chat_list->setCurrentItem(item);
    _sync_chat_row_selection();
    if (!current_chat_id || *current_chat_id != chat_id) _chat_selected();
    return;
  }
}

void PelloraMainWindow::_chat_selected() {
  QListWidgetItem* item = _sidebar.chat_list->currentItem();
  if (!item) return;
  _sync_chat_row_selection();
  const QString chat_id = item->data(Qt::UserRole).toString();
  if (current_chat_id && *current_chat_id == chat_id) return;
  if (busy) {
    _refuse_chat_switch();
    // Rebuilt once the view has finished changing its selection (see _select_chat_from_row).
    QTimer::singleShot(0, this, &PelloraMainWindow::_load_chats);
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
  {
    const QSignalBlocker blocker(_sidebar.chat_list);
    _sidebar.chat_list->clearSelection();
    _sidebar.chat_list->setCurrentItem(nullptr);
  }
  _sync_chat_row_selection();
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
      _load_chats();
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
      _load_chats();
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
      _load_chats();
      return;
  }
}

}  // namespace pellora::client
