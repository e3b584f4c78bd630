#pragma once

#include <QFrame>
#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>

#include "client/core/failure_words.h"
#include "client/ui/cards/markdown_document.h"
#include "client/ui/style/theme.h"

class QLabel;
class QPushButton;
class QTextBrowser;
class QTextCursor;
class QTimer;
class QToolButton;

namespace pellora::client {

class AnswerBrowser;
class CodeCopyButtons;
class FailureDetails;
class LazyCodeColours;
class LiveCodeBlock;

// One card of the conversation: a stored user message or answer, the live answer while it
// streams, the "Thinking" card of a pending request, or an error card with Retry.
// GUI thread only; owned by its Qt parent. The palette is copied when the card is built.
// Showing Markdown (a stored answer, finish_stream) gives the browser a new QTextDocument, so
// hold browser(), never browser()->document(), across those calls.
class MessageWidget : public QFrame {
  Q_OBJECT

 public:
  // `sources` holds {title, url} objects; `variants` the answer's variants (empty: derived
  // from `content`); `loading` shows the waiting animation; `error` the error look and Retry.
  MessageWidget(const Palette& theme, const QString& message_id, const QString& role,
                const QString& content, const QString& model_label = {},
                const QJsonArray& sources = {}, const QStringList& variants = {},
                int active_variant = 0, bool loading = false, bool error = false,
                QWidget* parent = nullptr);
  // A stored card that builds its widgets and lays out its text only when first needed
  // (ensure_built(), or any widget accessor below); until then it is an empty frame of
  // `estimated_height`. Long chats open without laying out answers nobody looks at.
  struct Deferred {};
  MessageWidget(Deferred, const Palette& theme, const QString& message_id, const QString& role,
                const QString& content, const QString& model_label, const QJsonArray& sources,
                const QStringList& variants, int active_variant, int estimated_height,
                QWidget* parent);
  ~MessageWidget() override;

  // Builds a deferred card's widgets and text now; nothing for a card that is built.
  void ensure_built();
  bool is_built() const { return _built; }
  // The height a deferred card of this text takes before it is built, for a list `width` wide.
  static int estimated_height(const QString& role, const QString& content, int width);

  const Palette& theme() const { return _theme; }
  // Recolours the card in place (a theme change that must keep the card: an error card with
  // its Retry, a finished live card, a session's card); a deferred card takes it when built.
  void set_theme(const Palette& theme);
  const QString& message_id() const { return _message_id; }
  const QString& role() const { return _role; }
  const QString& content() const { return _content; }
  const QStringList& variants() const { return _variants; }
  int active_variant() const { return _active_variant; }
  const QJsonArray& sources() const { return _sources; }
  int dot_count() const { return _dot_count; }
  bool is_loading() const { return _animation_timer != nullptr; }
  bool is_error() const { return _error; }
  // An error card says in plain words what failed and what to do (the request it was decides
  // the words; an answer unless told); the technical text is its Details line.
  void set_failure_kind(FailedRequest kind);
  FailureDetails* failure_details() const { return _built_self()->_details; }  // error cards

  // The widget accessors build a deferred card first, so callers always see the real card.
  QTextBrowser* browser() const;
  AnswerBrowser* answer_browser() const { return _built_self()->_browser; }
  QLabel* header_label() const { return _built_self()->_header_label; }  // assistant cards only
  QToolButton* sources_button() const {
    return _built_self()->_sources_button;
  }                                                                        // null without sources
  QFrame* sources_frame() const { return _built_self()->_sources_frame; }  // null without sources
  QPushButton* edit_button() const { return _built_self()->_edit_button; }
  QPushButton* retry_button() const { return _built_self()->_retry_button; }
  QPushButton* regenerate_button() const { return _built_self()->_regenerate_button; }
  QPushButton* previous_variant_button() const { return _built_self()->_previous_button; }
  QLabel* variant_label() const { return _built_self()->_variant_label; }
  // The notice under an answer that stopped early; set before the card is built. Shown only
  // while the newest variant (the one it belongs to) is shown.
  void set_notice(const QString& notice) { _notice = notice; }
  QLabel* notice_label() const { return _built_self()->_notice_label; }  // null without one
  QPushButton* next_variant_button() const { return _built_self()->_next_button; }
  // "Copy" of a stored card (null on other cards), and the "Copy code" buttons of the fenced
  // code blocks an answer shows.
  QPushButton* copy_button() const { return _built_self()->_copy_button; }
  QList<QToolButton*> code_copy_buttons() const;
  // What "Copy" puts on the clipboard: the user's text, or the answer's Markdown and sources.
  QString copy_text() const;
  // Puts copy_text() on the clipboard.
  void copy_to_clipboard() const;
  // Adds `extra` (a note, a row of chips) under the card's text and controls; the card owns
  // it. A deferred card places it when built.
  void add_extra(QWidget* extra);
  const QList<QWidget*>& extras() const { return _extras; }

 public slots:
  // Live answer: stop the animation and empty the text.
  void begin_stream();
  // Live answer: append one piece to the text. It is shown rendered as Markdown; only the text
  // after the last finished block is rendered again, at most once per LIVE_RENDER_MS.
  void append_delta(const QString& piece);
  // Live answer: render the received text as Markdown once. The live card lists no sources.
  void finish_stream(const QJsonArray& sources = {});

 signals:
  void edit_requested(const QString& message_id);
  void regenerate_requested(const QString& message_id);
  void variant_requested(const QString& message_id, int index);
  void retry_requested();

 private slots:
  void _fit_browser();
  void _animate();
  void _open_link(const QUrl& url);

 private:
  MessageWidget* _built_self() const;
  // Builds the card's widgets; with show_text false the browser is left empty for
  // _show_content(), once the card has its width and style.
  void _build(bool show_text);
  void _show_content();
  void _build_sources_section(QLayout* body);
  void _build_controls(QLayout* body);
  void _place_extras();
  void _stop_animation();
  void _show_markdown(const QString& text);
  // Live answer: renders the text received so far (the part after the last finished block).
  void _render_live();
  // Live answer: shows what arrived of the code block being written; true while its fence is
  // open, false once it closed (it is then kept for good, and `cursor` stands after it).
  bool _advance_live_code(QTextCursor& cursor, const MarkdownLook& look);
  void _reset_live();
  void _watch_document();
  void _apply_colours();

  Palette _theme;
  QString _message_id;
  QString _model_label;
  bool _loading = false;
  bool _built = false;
  QString _role;
  QString _content;
  QStringList _variants;
  int _active_variant = 0;
  QJsonArray _sources;
  bool _error = false;
  FailedRequest _failure_kind = FailedRequest::answer;
  FailureDetails* _details = nullptr;
  int _dot_count = 0;
  QString _markdown;  // what _show_markdown() last showed (a theme change renders it again)
  // The live answer: the text up to _live_frozen is rendered for good and ends at document
  // position _live_tail_start (where the last, still growing block goes: into an empty block
  // there when _live_tail_fresh).
  int _live_frozen = 0;
  int _live_tail_start = 0;
  bool _live_tail_fresh = true;
  QList<ShownCode> _live_code;
  std::unique_ptr<LiveCodeBlock> _live_open_code;  // made with the card
  QTimer* _live_timer = nullptr;
  qint64 _live_rendered_at = 0;
  QTimer* _animation_timer = nullptr;
  AnswerBrowser* _browser = nullptr;
  QLabel* _header_label = nullptr;
  QToolButton* _sources_button = nullptr;
  QFrame* _sources_frame = nullptr;
  QPushButton* _edit_button = nullptr;
  QPushButton* _retry_button = nullptr;
  QPushButton* _regenerate_button = nullptr;
  QPushButton* _previous_button = nullptr;
  QLabel* _variant_label = nullptr;
  QLabel* _notice_label = nullptr;
  QString _notice;
  QPushButton* _next_button = nullptr;
  QPushButton* _copy_button = nullptr;
  CodeCopyButtons* _code_buttons = nullptr;
  LazyCodeColours* _lazy_colours = nullptr;
  qreal _measured_width = -1;  // the width the prose was last kept to its measure for
  QLayout* _body = nullptr;
  QList<QWidget*> _extras;
};

// The tooltip of an answer's "Copy", naming the shortcut that copies the latest answer.
inline constexpr char COPY_ANSWER_TOOLTIP[] =
    "Copy the answer as Markdown (Ctrl+Shift+C copies the latest answer)";
inline constexpr char COPY_MESSAGE_TOOLTIP[] = "Copy the message";

// The rich-text label of one source: a link to its url showing its title, or the url when the
// title is empty, or "Source" when both are; both escaped for rich text. A `colour` ("#RRGGBB")
// is written into the link, since rich text draws links in the default blue otherwise.
QString source_link_html(const QJsonValue& source, const QString& colour = {});

// Whether a link may be handed to the system browser: only http and https addresses are.
bool is_openable_link(const QUrl& url);

// Names the card and each of its controls for screen readers (message_widget_names.cpp).
void name_message_card(MessageWidget& card);

// The card's place in the chat (1 for the first card): its buttons' descriptions name it, with
// the message's first words, so fourteen "Copy" buttons say which message each one copies.
void set_card_position(MessageWidget& card, int position);

// What the card reads as, in place of what its role would say ("Answer from Pellora AI").
void set_card_reads_as(MessageWidget& card, const QString& name);

}  // namespace pellora::client
