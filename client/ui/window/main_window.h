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
//   main_window_streaming.cpp     sending, the answer stream, stop, retry, edit, regenerate and
//                                 variants
//   main_window_duvizircation.cpp the duvizircation session
//   main_window_settings.cpp      the settings dialog's side of the window and log-out
//   main_window_theme_redraw.cpp  redrawing the open chat in a new theme
//
// GUI thread only. The window's parts share the state below, so it is public; tests drive it
// the same way. Every worker the window starts is parented to it; widgets are owned by their Qt
// parents and removed by deferred deletion.
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <optional>

#include "client/core/backend_request.h"
#include "client/core/database.h"
#include "client/core/display_text.h"
#include "client/core/model_catalog.h"
#include "client/ui/style/theme.h"
#include "client/ui/widgets/attachment.h"

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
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

  // --- shared state ---
  Database* db = nullptr;
  qint64 user_id = 0;
  std::optional<UserRow> user;
  QList<ModelDescriptor> models;
  QMap<QString, QString> settings;  // theme, default_model, default_response_length,
                                    // backend_url, backend_token
  Palette theme = DARK;
  std::optional<QString> current_chat_id;
  bool busy = false;
  QPointer<StreamRequestThread> current_stream;
  QPointer<MessageWidget> stream_widget;
  QString stream_text;
  QJsonObject stream_context;                    // regenerate_message_id, model, history_through
  QList<Attachment> stream_context_attachments;  // the "attachments" of the stream context
  QList<Attachment> pending_attachments;

  // Duvizircation session state (the session itself lives in main_window_duvizircation.cpp).
  bool duvizircation_active = false;
  QString clarify_original;
  QJsonArray clarify_answers;    // {question, answer, topic, question_type}
  QJsonArray clarify_questions;  // question records, in order
  QString clarify_final_prompt;
  QList<QPointer<QWidget>> clarify_runtime_widgets;
  // The running step's worker, absent between steps.
  QPointer<JsonRequestThread> clarify_request;
  // How long a step may take before it fails on this side (tests shorten it).
  int clarify_step_timeout_ms = CLARIFY_STEP_TIMEOUT_SECONDS * 1000;

  // --- widgets ---
  QFrame* sidebar = nullptr;
  QPushButton* new_chat_button = nullptr;
  QLineEdit* search_box = nullptr;
  QListWidget* chat_list = nullptr;
  QLabel* account_label = nullptr;
  QPushButton* settings_button = nullptr;
  QFrame* topbar = nullptr;
  QLabel* chat_title = nullptr;
  QComboBox* model_combo = nullptr;
  QComboBox* length_combo = nullptr;
  QPushButton* web_toggle = nullptr;
  QLabel* credit_label = nullptr;
  QStackedWidget* content_stack = nullptr;
  QWidget* empty_page = nullptr;
  QPushButton* start_first_chat_button = nullptr;
  QWidget* chat_page = nullptr;
  QStackedWidget* chat_body_stack = nullptr;
  QWidget* new_chat_placeholder = nullptr;
  QScrollArea* scroll = nullptr;
  QWidget* scroll_content = nullptr;
  QVBoxLayout* messages_layout = nullptr;
  QFrame* composer_frame = nullptr;
  QHBoxLayout* composer_host_layout = nullptr;
  QWidget* composer_column = nullptr;
  QFrame* composer_bubble = nullptr;
  QHBoxLayout* attachment_row = nullptr;
  EnterTextEdit* composer = nullptr;
  QPushButton* attach_button = nullptr;
  QPushButton* stop_button = nullptr;
  QPushButton* send_button = nullptr;
  QPushButton* clarify_button = nullptr;

  // --- shell (main_window.cpp) ---
  QString _ensure_chat();
  void _maybe_title_chat(const QString& text);
  void _deduct_credits(double amount);
  void _refresh_credit_label();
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

  // --- attachments (main_window_attachments.cpp) ---
  void attach_files();
  void _refresh_attachment_row();
  void _remove_attachment(int position);
  qint64 _pending_attachment_bytes() const;

  // --- chat list (main_window_chat_list.cpp) ---
  void _load_chats();
  void new_chat();
  void load_chat(const QString& chat_id);
  void _select_chat_from_row(const QString& chat_id);
  void _chat_selected();
  void _sync_chat_row_selection();
  void _show_chat_menu(const QString& chat_id, const QPoint& global_point);
  // Carries out one entry of the chat menu (Rename asks for the title, Delete for confirmation).
  enum class ChatMenuChoice { Rename, TogglePin, Delete, Export };
  void _chat_menu_action(const QString& chat_id, ChatMenuChoice choice);

  // --- message search in the chat list (main_window_search.cpp) ---
  // The chats the search box found only by their messages, with their first match; rebuilt with
  // the list.
  QHash<QString, MessageMatch> search_matches;
  // Adds a row with a snippet for every chat found by its messages and not listed by title.
  void _append_message_matches();
  // Enter in the search box: opens the first listed chat.
  void _open_first_result();
  // After opening a chat found by its messages: the view goes to the match and marks it.
  void _reveal_search_match(const QString& chat_id);
  bool _reveal_pending() const { return !_reveal_message_id.isEmpty(); }
  void _finish_reveal();
  QString _reveal_message_id;
  QStringList _reveal_terms;
  int _bottom_scrolls_queued = 0;

  // --- copying and export (main_window_copy.cpp, main_window_export.cpp) ---
  static constexpr char COPY_LAST_ANSWER_SHORTCUT[] = "Ctrl+Shift+C";
  void _install_copy_shortcut();
  // Ctrl+Shift+C: the newest stored answer of the open chat goes on the clipboard, as its
  // card's "Copy" gives it; false (nothing copied) when the chat shows no stored answer.
  bool copy_last_answer();
  static constexpr char EXPORT_CHAT_ENTRY[] = "Export\u2026";
  // "Export…": asks where through the save dialog and writes the chat as Markdown, atomically;
  // a failure shows a warning and leaves no file behind.
  void _export_chat(const QString& chat_id);

  // --- following the newest text (main_window_follow.cpp) ---
  // The view follows a streaming answer only while the reader is at the bottom; scrolling up
  // stops it and shows "Jump to latest", which goes back down and follows again.
  JumpToLatestButton* jump_to_latest_button = nullptr;
  bool _following_latest = true;
  // Set while an ending answer changes its cards with the reader scrolled up: the scrolls they
  // ask for keep the reader's place instead.
  bool _hold_reading_place = false;
  int _last_scroll_value = 0;
  int _held_scroll_value = 0;  // the reader's place while _hold_reading_place
  // Called where an ending answer changes its cards: notes whether the reader's place is kept.
  void _hold_place_if_reading();
  // Scrolls still to come that keep the reader's place; until then the view is not pinned to
  // the end, even when the live card's removal briefly brings the end up to it.
  int _held_scrolls = 0;
  void _release_held_place();
  void _install_follow();
  void _reading_place_changed();
  // Scrolls to the bottom shortly, if the reader is still following then.
  void _follow_latest();
  void jump_to_latest();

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
  bool _saved_messages_complete() const { return !_realize_scheduled; }

  // --- answer streaming, retry, edit, regenerate, variants (main_window_streaming.cpp) ---
  // The user message stored when only attachments are sent.
  static constexpr char ATTACHMENTS_ONLY_TEXT[] = "Please analyze the attached file(s).";
  // "Send now" / Ctrl+Enter: stores the composer's text (or ATTACHMENTS_ONLY_TEXT when only
  // files are pending) as a user message and answers it with the pending attachments.
  void send_message();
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
  // Asks the running stream to stop; it then completes with the stop result.
  void stop_stream();
  void edit_message(const QString& message_id);
  void regenerate_message(const QString& message_id);
  void change_variant(const QString& message_id, int index);
  // The chat the running stream answers; its result is stored only while that chat is open.
  std::optional<QString> stream_chat_id;
  // Text received but not yet shown: the live card takes it in one piece per frame, so a burst
  // of small deltas costs one layout instead of one each.
  QString _stream_unshown;
  bool _stream_flush_queued = false;
  void _flush_stream_text();
  static constexpr int STREAM_FLUSH_MS = 16;

  // --- duvizircation session (main_window_duvizircation.cpp) ---
  // Every step asks this model, whatever the chat uses; the chat's model answers the prompt.
  static constexpr char DUVIZIRER_MODEL[] = "gpt-5.4-mini";
  static constexpr int CLARIFY_STEP_TIMEOUT_SECONDS = 150;
  // Enter / "Clarify": stores the composer's request as a user message and opens a session.
  void start_duvizircation();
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
  // Bumped whenever a session starts, restarts or closes: a step answer of another session
  // finds its own number changed and leaves the cards alone.
  quint64 _clarify_session = 0;
  // The chat whose final prompt was sent while another answer streamed: its answer starts as
  // soon as the window is idle again (_answer_waiting_prompt, from _set_busy).
  std::optional<QString> _prompt_waiting_chat_id;
  void _answer_waiting_prompt();
  // While the window is busy, the live session card's answers, its way back and its restart
  // wait like the composer's buttons; a final prompt can still be sent (it waits, above).
  void _sync_session_controls();

  // --- settings dialog and log-out (main_window_settings.cpp) ---
  void open_settings();
  void _save_settings(const QMap<QString, QString>& values);
  void logout();

  // Per-chat controls: write the user's change to the open chat.
  void _model_changed();
  void _response_length_changed();
  void _web_search_changed();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _read_settings();
  void _build_ui();
  QWidget* _build_sidebar();
  QWidget* _build_right_column();
  QWidget* _build_empty_page();
  QWidget* _build_chat_page();
  void _refuse_chat_switch();
  void _select_combo_value(QComboBox* combo, const QString& value);
  // GET `path` once, quietly; a success is handed to `answered`.
  void _start_backend_check(QStringView path,
                            void (PelloraMainWindow::*answered)(const QJsonObject&));
  void _health_answered(const QJsonObject& body);
  void _models_answered(const QJsonObject& body);
  MessageWidget* _build_saved_card(const MessageRow& row);
  void _keep_bottom_distance();
  // Builds the deferred cards in and near the view, keeping what the reader sees in place.
  void _schedule_realize();
  void _realize_cards_near_view();

  int _bottom_distance = 0;  // the scroll position's distance from the bottom
  bool _adjusting_scroll = false;
  bool _anchor_to_bottom = false;  // a chat just opened: its view rests at the bottom
  bool _realize_scheduled = false;
  bool _reload_when_idle = false;  // a theme change waits for the running exchange to end
};

// Names the window's fixed controls for screen readers (main_window_names.cpp).
void name_main_window(PelloraMainWindow& window);

}  // namespace pellora::client
