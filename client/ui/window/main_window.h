#pragma once
// The desktop client's one main window: sidebar with the chat list, top bar with the per-chat
// controls and the credit badge, the conversation area and the composer.
//
// One class, its .cpp files split by concern:
//   main_window.cpp               construction, widget tree, settings map, theme, models, badge,
//                                 backend check, busy flag, closing
//   main_window_attachments.cpp   picking files and the chip row
//   main_window_chat_list.cpp     the chat list, opening, new drafts and the chat menu
//   main_window_conversation.cpp  inserting, rendering, removing and clearing cards
//   main_window_pages.cpp         a long chat a page at a time: cards near the view only
//   main_window_streaming.cpp     sending, the answer stream, stop, retry, edit, regenerate and
//                                 variants
//   main_window_duvizircation.cpp the duvizircation session
//   main_window_settings.cpp      the settings dialog's side of the window and log-out
//   main_window_theme_redraw.cpp  redrawing the open chat in a new theme
//   main_window_follow.cpp, main_window_search.cpp, main_window_copy.cpp,
//   main_window_export.cpp, main_window_names.cpp, main_window_keys.cpp,
//   main_window_unsaved_answers.cpp (answers the store could not keep),
//   main_window_sign_in.cpp
//                                 following the newest text, message search, copying, export,
//                                 screen-reader names, the keyboard and the way from sign-in
//                                 to a window (sign_in_flow.h)
//
// GUI thread only. The state is private and grouped by concern, each group in a header of its
// own (sidebar_widgets.h, top_bar_widgets.h, conversation_area.h, composer_panel.h,
// answer_stream_state.h, duvizircation_state.h, follow_latest_state.h, search_reveal_state.h);
// the public methods are what the user can do. Tests reach the rest through
// MainWindowTestSeam (main_window_test_seam.h). Every worker the window starts is parented to
// it; widgets are owned by their Qt parents and removed by deferred deletion.
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPoint>
#include <QString>
#include <optional>

#include "client/core/backend_request.h"
#include "client/core/database.h"
#include "client/core/display_text.h"
#include "client/core/model_catalog.h"
#include "client/ui/style/theme.h"
#include "client/ui/widgets/attachment.h"
#include "client/ui/window/answer_stream_state.h"
#include "client/ui/window/composer_panel.h"
#include "client/ui/window/conversation_area.h"
#include "client/ui/window/duvizircation_state.h"
#include "client/ui/window/follow_latest_state.h"
#include "client/ui/window/saved_pages_state.h"
#include "client/ui/window/search_reveal_state.h"
#include "client/ui/window/sidebar_widgets.h"
#include "client/ui/window/top_bar_widgets.h"
#include "client/ui/window/unsaved_answers.h"

class QComboBox;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QImage;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace pellora::client {

class EnterTextEdit;
class JsonRequestThread;
class JumpToLatestButton;
class MessageWidget;
class StreamRequestThread;

inline constexpr char WINDOW_TITLE[] = "Pellora \u2014 AI chat with better questions";
// The time-out of the backend check and the model fetch, in seconds.
inline constexpr int BACKEND_CHECK_TIMEOUT_SECONDS = 15;
// How long closing the window waits for a stopping answer stream.
inline constexpr int CLOSE_STREAM_WAIT_MS = 1500;

class PelloraMainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Reads the account and its settings and builds the window. Throws StoreError with
  // "Local account was not found." when the account does not exist.
  PelloraMainWindow(Database* store, qint64 user_id, QWidget* parent = nullptr);
  ~PelloraMainWindow() override;

  static constexpr char COPY_LAST_ANSWER_SHORTCUT[] = "Ctrl+Shift+C";
  static constexpr char EXPORT_CHAT_ENTRY[] = "Export\u2026";
  // The user message stored when only attachments are sent.
  static constexpr char ATTACHMENTS_ONLY_TEXT[] = "Please analyze the attached file(s).";
  static constexpr int STREAM_FLUSH_MS = 16;
  // Every step asks this model, whatever the chat uses; the chat's model answers the prompt.
  static constexpr char DUVIZIRER_MODEL[] = "gpt-5.4-mini";
  static constexpr int CLARIFY_STEP_TIMEOUT_SECONDS =
      DuvizircationState::CLARIFY_STEP_TIMEOUT_SECONDS;
  // The entries of the chat menu.
  enum class ChatMenuChoice { Rename, TogglePin, Delete, Export, AnswerInstructions };
  static constexpr char ANSWER_INSTRUCTIONS_ENTRY[] = "Answer instructions\u2026";

  // --- what the user can do (buttons, keys, menus) ---
  void new_chat();
  void load_chat(const QString& chat_id);
  // "Send now" / Ctrl+Enter: stores the composer's text (or ATTACHMENTS_ONLY_TEXT when only
  // files are pending) as a user message and answers it with the pending attachments.
  void send_message();
  // Asks the running stream to stop; it then completes with the stop result.
  void stop_stream();
  void edit_message(const QString& message_id);
  void regenerate_message(const QString& message_id);
  void change_variant(const QString& message_id, int index);
  // Enter / "Clarify": stores the composer's request as a user message and opens a session.
  void start_duvizircation();
  void attach_files();
  void open_settings();
  void logout();
  // Ctrl+Shift+C: the newest stored answer of the open chat goes on the clipboard, as its
  // card's "Copy" gives it; false (nothing copied) when the chat shows no stored answer.
  bool copy_last_answer();
  // "Jump to latest": back to the bottom, following the newest text again.
  void jump_to_latest();
  // Whether the search field also searches messages (off while their index is being made:
  // titles only then).
  void set_message_search_available(bool available);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Files dropped anywhere on the window attach as "＋ Attach" does (main_window_attachments).
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // The tests reach the window's parts through it.
  friend class MainWindowTestSeam;

  // --- shell (main_window.cpp) ---
  void _read_settings();
  void _build_ui();
  QWidget* _build_sidebar();
  QWidget* _build_right_column();
  QWidget* _build_empty_page();
  QWidget* _build_chat_page();
  // Names the fixed controls for screen readers (main_window_names.cpp).
  void _name_controls();
  // Ctrl+N, Ctrl+F, Escape and the chat list's own keys (main_window_keys.cpp).
  void _install_keys();
  QString _ensure_chat();
  void _maybe_title_chat(const QString& text);
  void _deduct_credits(double amount);
  void _refresh_credit_label();
  // Checks the backend and fetches its model list, quietly (at start and after a settings save).
  void test_backend();
  void _populate_models();
  void _apply_theme();
  // Rebuilds the open chat's stored cards in the current palette and recolours the cards no
  // stored row can rebuild, keeping them in place (error cards, the duvizircation session).
  void _redraw_in_theme();
  void _update_web_toggle_visual();
  void _update_composer_width();
  // Enters or leaves the busy state: "Send now" and "Clarify" disabled while busy, "Stop" shown
  // only when show_stop (an answer stream; a duvizirer step leaves it hidden).
  void _set_busy(bool value, bool show_stop = false);
  QString _backend_url(QStringView path) const;
  HeaderMap _headers() const;
  // The id of the selected model / the selected response length; empty while none is selected.
  QString _selected_model() const;
  QString _selected_response_length() const;
  void _refuse_chat_switch();
  void _select_combo_value(QComboBox* combo, const QString& value);
  // GET `path` once, quietly; a success is handed to `answered`.
  void _start_backend_check(QStringView path,
                            void (PelloraMainWindow::*answered)(const QJsonObject&));
  void _health_answered(const QJsonObject& body);
  void _models_answered(const QJsonObject& body);
  // Per-chat controls: write the user's change to the open chat.
  void _model_changed();
  void _response_length_changed();
  void _web_search_changed();

  // --- attachments (main_window_attachments.cpp) ---
  // Drops on the window, and files or an image pasted or dropped into the composer.
  void _install_file_drops();
  // Whether files can be attached now: only while "＋ Attach" is there to press.
  bool _can_attach_files() const;
  // Checks offered files (or, when none, an image, attached as a PNG) against the limits,
  // attaches what fits and shows the warnings, as a pick from the dialog does.
  void _attach_offered(const QStringList& paths, const QImage& image);
  void _take_pick(const AttachmentPick& pick);
  void _refresh_attachment_row();
  void _remove_attachment(int position);
  qint64 _pending_attachment_bytes() const;

  // --- chat list (main_window_chat_list.cpp) ---
  // Reads every chat of the account again (at start; each change after updates its one row).
  void _load_chats();
  // Shows the chat as the store has it now: its row is added, moved, updated or removed.
  void _refresh_chat_row(const QString& chat_id);
  void _refresh_open_chat_row();
  // The open chat's row becomes the list's current and highlighted one (none for a draft).
  void _mark_open_chat();
  void _show_empty_page_if_nothing_listed();
  void _select_chat_from_row(const QString& chat_id);
  void _chat_selected();
  void _sync_chat_row_selection();
  void _show_chat_menu(const QString& chat_id, const QPoint& global_point);
  // Carries out one entry of the chat menu (Rename asks for the title, Delete for confirmation).
  void _chat_menu_action(const QString& chat_id, ChatMenuChoice choice);

  // --- search in the chat list (main_window_search.cpp) ---
  void _search_text_changed(const QString& text);
  // Rows with a snippet for every chat found by its messages and not listed by title.
  void _message_matches_found(const QString& text, const std::vector<MessageMatch>& matches);
  bool _open_first_when_found = false;  // Enter came before any result was listed
  // Enter in the search box: opens the first listed chat.
  void _open_first_result();
  // After opening a chat found by its messages: the view goes to the match and marks it.
  void _reveal_search_match(const QString& chat_id);
  bool _reveal_pending() const { return _reveal.pending(); }
  void _finish_reveal();
  // An older store's message index still being built (main_window_search_index.cpp): the search
  // box says how far it got and message search waits for it; titles are searched meanwhile.
  void _watch_message_index();

  // --- copying and export (main_window_copy.cpp, main_window_export.cpp) ---
  void _install_copy_shortcut();
  // The newest stored answer of the open chat, read from the store, goes on the clipboard.
  bool _copy_last_stored_answer();
  // "Export…": asks where through the save dialog and writes the chat as Markdown, atomically;
  // a failure shows a warning and leaves no file behind.
  void _export_chat(const QString& chat_id);

  // --- what the user told Pellora (main_window_user_texts.cpp) ---
  // "Answer instructions…": the chat's own "How answers should be", edited in a text box;
  // emptied, the account's hold again. Past the bound it is refused with a warning.
  void _edit_chat_answer_instructions(const QString& chat_id);
  // Puts "Remember this" on a session's card; pressing it runs _remember_answer.
  void _offer_remember(MessageWidget* card, const QString& topic, const QString& answer);
  // Adds "topic: answer" to About you and says so; past the bound it says that and adds nothing.
  void _remember_answer(const QString& topic, const QString& answer);

  // --- following the newest text (main_window_follow.cpp) ---
  // Called where an ending answer changes its cards: notes whether the reader's place is kept.
  void _hold_place_if_reading();
  void _release_held_place();
  void _install_follow();
  void _reading_place_changed();
  // Scrolls to the bottom shortly, if the reader is still following then.
  void _follow_latest();

  // --- conversation area (main_window_conversation.cpp) ---
  void _clear_message_area();
  void _insert_message_widget(QWidget* card);
  MessageWidget* _render_saved_message(const MessageRow& row);
  void _scroll_bottom();
  void _remove_widget(QWidget* card);
  // Shows a chat's stored messages: every card at once, each building its widgets and text
  // only when it nears the view (an estimated height until then), so long chats open fast.
  void _render_saved_messages(std::vector<MessageRow> rows);
  // False until the cards in and near the view are built and the view rests at its place.
  bool _saved_messages_complete() const { return !_conversation.realize_scheduled; }
  MessageWidget* _build_saved_card(const MessageRow& row);
  void _keep_bottom_distance();
  // Builds the deferred cards in and near the view, keeping what the reader sees in place.
  void _schedule_realize();
  void _realize_cards_near_view();

  // --- a long chat a page at a time (main_window_pages.cpp) ---
  // Shows the chat's stored messages: whole when they are few, else its newest page between
  // spacers that stand in for the rest. False when it has none.
  bool _show_saved_messages(const QString& chat_id);
  // Reads the pages coming near the view and drops the cards far from it, keeping the first
  // card in view where it is on screen. True when the cards changed.
  bool _page_saved_messages();
  // Shows the paged chat from its position-th message on (a jump, a search match).
  void _move_saved_pages_to(qint64 position);
  // Brings a paged chat's message into the shown cards; false when it cannot be (not paged).
  bool _show_saved_message(const QString& message_id);
  // Back to the newest page (Jump to latest after reading far up).
  void _show_newest_page();
  void _size_page_spacers();
  MessageWidget* _paged_card(int index) const;
  qint64 _paged_sequence(int index) const;
  void _insert_paged_rows(int at, const std::vector<MessageRow>& rows);
  void _drop_paged_card(int index);

  // --- reading order (main_window_reading_order.cpp) ---
  // Tab goes through the cards as they read, top to bottom, whatever order their buttons
  // were built in; each card's buttons say which message they act on.
  void _schedule_reading_order();
  void _order_cards_for_reading();

  // --- answer streaming, retry, edit, regenerate, variants (main_window_streaming.cpp) ---
  // Opens POST /chat/stream for the open chat's history (through history_through when given)
  // with a live card at the end. Silently refused while busy, with no open chat or no history.
  // With regenerate_message_id the answer becomes that message's newest, active variant.
  void _start_chat_stream(const QList<Attachment>& attachments = {},
                          const std::optional<QString>& regenerate_message_id = std::nullopt,
                          std::optional<qint64> history_through = std::nullopt);
  void _stream_delta(const QString& text);
  // The worker's "done" event or its stop result: stores the answer (not a stop before any
  // text), deducts the reported credits and ends the busy state.
  void _stream_completed(const QJsonObject& result);
  // Replaces the live card with an error card whose Retry re-sends the same request.
  void _stream_failed(const QString& message);
  void _stream_thread_finished();
  void _end_busy();
  void _flush_stream_text();
  std::vector<InterviewRow> _chat_interviews;  // the open chat's, for its cards' recaps

  // --- work kept through failures (main_window_kept_work.cpp) ---
  // Adds what a stored card carries besides its text: the chips of its files, the note of an
  // interrupted answer, the recap of the interview whose final prompt it is.
  void _decorate_saved_card(MessageWidget* card, const MessageRow& row);
  // A stream failed after text arrived: stores that text as the answer, marked interrupted by
  // `reason`, and shows it with its note. False (nothing changed) when there is nothing to
  // keep or the chat that asked is no longer open, and when the store refuses it (the
  // finished live card then stays on screen, the refusal is shown, and the error card follows).
  bool _keep_interrupted_answer(const QString& reason);
  // Stores the user's text as the open chat's next message, creating and titling the chat
  // first when none is open, all in one transaction: a store that refuses leaves no empty chat
  // behind. The message's id, or absent after the refusal was shown.
  // `files` (name, size and type of each) are recorded with the message in the same step.
  std::optional<QString> _store_user_message(const QString& text, const QJsonArray& files = {});
  // Puts a fresh card for `row` in place of the shown card of that message; false when none
  // is shown.
  bool _replace_saved_card(const MessageRow& row);

  // --- answers the store could not keep (main_window_unsaved_answers.cpp) ---
  // Keeps `answer` in memory; its card (already on screen, finished) gets the note with
  // "Save again" and "Copy".
  void _keep_unsaved_answer(UnsavedAnswer answer, MessageWidget* card);
  void _add_unsaved_note(MessageWidget* card, int key, const QString& reason);
  // Stores the answer and takes its unpaid credits, in one transaction; the message's id.
  // Throws StoreError.
  QString _store_answer(const UnsavedAnswer& answer);
  // After it was stored: a normal stored card takes the place of its stand-in.
  void _show_stored_answer(const UnsavedAnswer& answer, const QString& message_id);
  // "Save again": on success the card becomes the stored answer; else the note says why.
  void _save_unsaved_answer(int key);
  // After an opened chat's cards: its unsaved answers at the end, each with its note.
  void _show_unsaved_answers(const QString& chat_id);
  // Inside the transaction of a new message of `chat_id`: stores that chat's unsaved answers
  // first (key, message id each); _unsaved_answers_stored updates the cards once it holds.
  std::vector<std::pair<int, QString>> _store_unsaved_answers_of(const QString& chat_id);
  void _unsaved_answers_stored(const std::vector<std::pair<int, QString>>& stored);
  UnsavedAnswers _unsaved;

  // --- the chat the window opens on (main_window_last_chat.cpp) ---
  // Saves the account's open chat, so the next start opens it again.
  void _remember_open_chat(const QString& chat_id);
  // At start: opens the account's last open chat; when that chat is gone, the list's first row
  // (the empty page stays when no chat was ever open or none is left).
  void _reopen_last_chat();

  // --- interviews kept in the store (main_window_kept_interview.cpp) ---
  // Stores the running session's questions and answers under its request message; a store
  // failure is shown and the session goes on in memory.
  void _store_interview();
  // The session's final prompt was stored as final_message_id: the interview is done.
  void _finish_stored_interview(const QString& final_message_id);
  // Before an opened chat's cards are made: reads its interviews, for the recaps.
  void _read_chat_interviews(const QString& chat_id);
  // After an opened chat's cards: offers to resume its last unfinished interview.
  void _offer_interview_resume();
  void _resume_interview(const InterviewRow& interview);
  void _discard_interview(const QString& request_message_id);

  // --- duvizircation session (main_window_duvizircation.cpp) ---
  // Session mode on hides the composer host; off shows it and makes any running step's late
  // result stale (it is then dropped; its credits are still deducted).
  void _set_duvizircation_mode(bool on);
  // POST /clarify with the original request and every answer so far; refused while busy or
  // with no session open.
  void _request_duvizirer_step(bool force_more = false);
  void _end_clarify_busy();
  void _duvizirer_result(const QJsonObject& result);
  void _render_clarify_question(const QJsonObject& record);
  void _answer_duvizircation(const QString& text);
  void _render_final_prompt(const QString& prompt);
  void _copy_prompt(const QString& text);
  void _send_final_prompt(const QString& text);
  void _rewind_from_final();
  void _rewind_duvizircation();
  void _rebuild_duvizircation_runtime(bool include_current_question,
                                      const std::optional<QJsonObject>& record);
  void _confirm_restart_duvizircation();
  void _clear_duvizircation_runtime();
  // The question record of a step result of status "question", with the defaults for missing
  // members; answers_so_far gives the question number when the result has none.
  static QJsonObject duvizirer_question_record(const QJsonObject& result, qsizetype answers_so_far);
  // The final prompt that waits for the window to be idle starts its answer (from _set_busy).
  void _answer_waiting_prompt();
  // While the window is busy, the live session card's answers, its way back and its restart
  // wait like the composer's buttons; a final prompt can still be sent (it waits, above).
  void _sync_session_controls();

  // --- settings dialog and log-out (main_window_settings.cpp) ---
  void _save_settings(const QMap<QString, QString>& values);

  // --- the shell's state ---
  Database* db = nullptr;
  qint64 user_id = 0;
  std::optional<UserRow> user;
  QList<ModelDescriptor> models;
  QMap<QString, QString> settings;  // theme, default_model, default_response_length,
                                    // backend_url, backend_token
  Palette theme = DARK;
  std::optional<QString> current_chat_id;
  // One answer stream or duvizirer step at a time.
  bool busy = false;
  bool _reload_when_idle = false;  // a theme change waits for the running exchange to end

  // --- the parts' state, one group per concern ---
  SidebarWidgets _sidebar;
  TopBarWidgets _top_bar;
  ConversationArea _conversation;
  ComposerPanel _composer;
  AnswerStreamState _stream;
  DuvizircationState _duvizircation;
  FollowLatestState _follow;
  SearchRevealState _reveal;
  SavedPagesState _pages;
};

}  // namespace pellora::client
