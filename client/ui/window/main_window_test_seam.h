/*
 * Forwards to one window through a stored pointer and keeps no state of its own. Accessors mostly
 * return references into the window's members, so a write takes effect at once but runs none of
 * the window's code. The step wrappers pass their arguments to the window's member functions and
 * return whatever those return. The test_seam overloads at the end build the seam from a window or
 * from something that dereferences to one. The window must outlive the seam and every reference
 * taken from it.
 */
#pragma once
// The tests' one way into the main window's private parts: built from a window, it hands out
// the window's widgets and state by the names they have in the window, and runs its internal
// steps. Not used by the application itself.
#include <utility>

#include "client/core/chat_search.h"
#include "client/ui/chat_list/chat_list_model.h"
#include "client/ui/chat_list/chat_list_view.h"

#include "client/ui/window/main_window.h"

namespace pellora::client {

class MainWindowTestSeam {
 public:
  // Taking a const reference lets one constructor serve const and non-const windows. Writing
  // through the seam is defined only if the window object itself was not created const.
  explicit MainWindowTestSeam(const PelloraMainWindow& window)
      : _w(const_cast<PelloraMainWindow*>(&window)) {}

  // --- widgets and state, by reference so a test can also set them ---
  qint64& user_id() const { return _w->user_id; }
  QList<ModelDescriptor>& models() const { return _w->models; }
  // A write here changes only the map in memory. _save_settings also fills this map before it
  // writes to the store, so after a store failure the two can differ.
  QMap<QString, QString>& settings() const { return _w->settings; }
  Palette& theme() const { return _w->theme; }
  // While this is empty, _start_chat_stream returns without sending. If it changes during a
  // stream, _stream_completed finds it different from stream_chat_id and does not store the
  // answer.
  std::optional<QString>& current_chat_id() const { return _w->current_chat_id; }
  // Setting the flag directly skips _set_busy. While it is true, sending, editing, regenerating
  // and switching variants return early, and logout only shows a notice.
  bool& busy() const { return _w->busy; }
  // The reference is to the window's pointer, not to the widget: assigning to it neither deletes
  // the old widget nor puts the new one into a layout. The same holds for the other raw widget
  // pointers below.
  QFrame*& sidebar() const { return _w->_sidebar.sidebar; }
  QPushButton*& new_chat_button() const { return _w->_sidebar.new_chat_button; }
  QLineEdit*& search_box() const { return _w->_sidebar.search_box; }
  ChatListView*& chat_list() const { return _w->_sidebar.chat_list; }
  ChatSearch*& chat_search() const { return _w->_sidebar.chat_search; }
  QLabel*& account_label() const { return _w->_sidebar.account_label; }
  QPushButton*& settings_button() const { return _w->_sidebar.settings_button; }
  QFrame*& topbar() const { return _w->_top_bar.topbar; }
  QLabel*& chat_title() const { return _w->_top_bar.chat_title; }
  QComboBox*& model_combo() const { return _w->_top_bar.model_combo; }
  QComboBox*& length_combo() const { return _w->_top_bar.length_combo; }
  // Read once, when _start_chat_stream builds the request body, so toggling it during an answer
  // affects the next request only.
  QPushButton*& web_toggle() const { return _w->_top_bar.web_toggle; }
  QLabel*& credit_label() const { return _w->_top_bar.credit_label; }
  QStackedWidget*& content_stack() const { return _w->_conversation.content_stack; }
  QWidget*& empty_page() const { return _w->_conversation.empty_page; }
  QPushButton*& start_first_chat_button() const {
    return _w->_conversation.start_first_chat_button;
  }
  QWidget*& chat_page() const { return _w->_conversation.chat_page; }
  QStackedWidget*& chat_body_stack() const { return _w->_conversation.chat_body_stack; }
  QWidget*& new_chat_placeholder() const { return _w->_conversation.new_chat_placeholder; }
  QScrollArea*& scroll() const { return _w->_conversation.scroll; }
  QWidget*& scroll_content() const { return _w->_conversation.scroll_content; }
  QVBoxLayout*& messages_layout() const { return _w->_conversation.messages_layout; }
  QFrame*& composer_frame() const { return _w->_composer.composer_frame; }
  QWidget*& composer_column() const { return _w->_composer.composer_column; }
  QFrame*& composer_bubble() const { return _w->_composer.composer_bubble; }
  QHBoxLayout*& attachment_row() const { return _w->_composer.attachment_row; }
  EnterTextEdit*& composer() const { return _w->_composer.composer; }
  QPushButton*& attach_button() const { return _w->_composer.attach_button; }
  QPushButton*& stop_button() const { return _w->_composer.stop_button; }
  QPushButton*& send_button() const { return _w->_composer.send_button; }
  QPushButton*& clarify_button() const { return _w->_composer.clarify_button; }
  // Adding a file here does not redraw the attachment row; _refresh_attachment_row has to be run
  // for that. send_message empties the list only after the message has been stored.
  QList<Attachment>& pending_attachments() const { return _w->_composer.pending_attachments; }
  QPointer<StreamRequestThread>& current_stream() const { return _w->_stream.current_stream; }
  // Becomes null when the card is destroyed, and is also reset once an answer has been stored, so
  // check it before use.
  QPointer<MessageWidget>& stream_widget() const { return _w->_stream.stream_widget; }
  // This is the text _stream_completed stores. It counts as blank after trimming, so a text of
  // spaces and line breaks is not stored.
  QString& stream_text() const { return _w->_stream.stream_text; }
  // Holds "model" for each stream, and "regenerate_message_id" and "history_through" only when
  // they were given. Regenerating a message with sequence 7 puts 6 into "history_through", kept as
  // a double and cast back to qint64 for Retry.
  QJsonObject& stream_context() const { return _w->_stream.stream_context; }
  QList<Attachment>& stream_context_attachments() const {
    return _w->_stream.stream_context_attachments;
  }
  bool& duvizircation_active() const { return _w->_duvizircation.duvizircation_active; }
  QJsonArray& clarify_answers() const { return _w->_duvizircation.clarify_answers; }
  QJsonArray& clarify_questions() const { return _w->_duvizircation.clarify_questions; }
  QString& clarify_final_prompt() const { return _w->_duvizircation.clarify_final_prompt; }
  // Entries turn null when their widgets are destroyed but stay in the list, so its size is not a
  // count of living widgets.
  QList<QPointer<QWidget>>& clarify_runtime_widgets() const {
    return _w->_duvizircation.clarify_runtime_widgets;
  }
  QPointer<JsonRequestThread>& clarify_request() const {
    return _w->_duvizircation.clarify_request;
  }
  int& clarify_step_timeout_ms() const { return _w->_duvizircation.clarify_step_timeout_ms; }
  JumpToLatestButton*& jump_to_latest_button() const { return _w->_follow.jump_to_latest_button; }
  int& _bottom_scrolls_queued() const { return _w->_conversation.bottom_scrolls_queued; }
  // This and the next two call methods and return by value, so a test can read them but not set
  // them.
  bool _following_latest() const { return _w->_follow.following_latest(); }
  bool _hold_reading_place() const { return _w->_follow.hold_reading_place(); }
  int _held_scrolls() const { return _w->_follow.held_scrolls(); }

  // --- internal steps ---
  template <class... Args>
  decltype(auto) _apply_theme(Args&&... args) const {
    // Forwarding keeps lvalues and rvalues as the caller passed them, and decltype(auto) keeps a
    // returned reference a reference. Default arguments of the window's function still apply,
    // because the pack expands into an ordinary call.
    return _w->_apply_theme(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _chat_menu_action(Args&&... args) const {
    return _w->_chat_menu_action(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _clear_message_area(Args&&... args) const {
    return _w->_clear_message_area(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _deduct_credits(Args&&... args) const {
    return _w->_deduct_credits(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _ensure_chat(Args&&... args) const {
    return _w->_ensure_chat(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _headers(Args&&... args) const {
    return _w->_headers(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _insert_message_widget(Args&&... args) const {
    return _w->_insert_message_widget(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _load_chats(Args&&... args) const {
    return _w->_load_chats(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _refresh_chat_row(Args&&... args) const {
    return _w->_refresh_chat_row(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _refresh_open_chat_row(Args&&... args) const {
    return _w->_refresh_open_chat_row(std::forward<Args>(args)...);
  }

  // An empty result means nothing was stored; send_message then leaves the composer and the
  // pending files as they were.
  template <class... Args>
  decltype(auto) _store_user_message(Args&&... args) const {
    return _w->_store_user_message(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _message_matches_found(Args&&... args) const {
    return _w->_message_matches_found(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _maybe_title_chat(Args&&... args) const {
    return _w->_maybe_title_chat(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _refresh_attachment_row(Args&&... args) const {
    return _w->_refresh_attachment_row(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _remove_attachment(Args&&... args) const {
    return _w->_remove_attachment(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _remove_widget(Args&&... args) const {
    return _w->_remove_widget(std::forward<Args>(args)...);
  }

  // The returned card may not be built yet. _stream_completed gives such a card the live card's
  // height so the view does not jump.
  template <class... Args>
  decltype(auto) _render_saved_message(Args&&... args) const {
    return _w->_render_saved_message(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _reveal_pending(Args&&... args) const {
    return _w->_reveal_pending(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _rewind_from_final(Args&&... args) const {
    return _w->_rewind_from_final(std::forward<Args>(args)...);
  }

  // Pass all seven keys: a missing one is read as an empty string and saved. A map holding only
  // "theme" would blank "default_model" and the other five.
  template <class... Args>
  decltype(auto) _save_settings(Args&&... args) const {
    return _w->_save_settings(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _saved_messages_complete(Args&&... args) const {
    return _w->_saved_messages_complete(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _select_chat_from_row(Args&&... args) const {
    return _w->_select_chat_from_row(std::forward<Args>(args)...);
  }

  // Can return an empty string; _start_chat_stream is what replaces it with FALLBACK_MODEL.
  template <class... Args>
  decltype(auto) _selected_model(Args&&... args) const {
    return _w->_selected_model(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _selected_response_length(Args&&... args) const {
    return _w->_selected_response_length(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _set_busy(Args&&... args) const {
    return _w->_set_busy(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _show_chat_menu(Args&&... args) const {
    return _w->_show_chat_menu(std::forward<Args>(args)...);
  }

  // A bare {} cannot be deduced through the template, so an empty attachment list must be written
  // as QList<Attachment>{}. The call does nothing while busy, without an open chat or with an
  // empty history.
  template <class... Args>
  decltype(auto) _start_chat_stream(Args&&... args) const {
    return _w->_start_chat_stream(std::forward<Args>(args)...);
  }

  template <class... Args>
  decltype(auto) _update_composer_width(Args&&... args) const {
    return _w->_update_composer_width(std::forward<Args>(args)...);
  }

  // Static like the function it calls, so it can be used without a window.
  static QJsonObject duvizirer_question_record(const QJsonObject& result,
                                               qsizetype answers_so_far) {
    return PelloraMainWindow::duvizirer_question_record(result, answers_so_far);
  }

 private:
  // Not owned and never checked. It dangles once the window is deleted, for example by
  // release_main_windows.
  PelloraMainWindow* _w;
};

// test_seam(window) for a window, a pointer to one or a smart pointer to one.
inline MainWindowTestSeam test_seam(const PelloraMainWindow& window) {
  return MainWindowTestSeam(window);
}
// For a PelloraMainWindow both overloads match equally and the non-template one wins. An object of
// a derived class would pick this template and fail to compile at the dereference.
template <class Pointer>
MainWindowTestSeam test_seam(const Pointer& window) {
  // The pointer must not be null. It must also point to PelloraMainWindow: the QMainWindow
  // pointers from main_windows() need a cast first.
  return MainWindowTestSeam(*window);
}

}  // namespace pellora::client
