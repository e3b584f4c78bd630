#include "client/ui/cards/message_widget.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QColor>
#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "client/core/backend_refusal.h"
#include "client/core/markdown_text.h"
#include "client/ui/access/accessible_names.h"
#include "client/ui/cards/answer_browser.h"
#include "client/ui/cards/code_copy_buttons.h"
#include "client/ui/cards/failure_details.h"
#include "client/ui/cards/lazy_code_colours.h"
#include "client/ui/cards/live_code_block.h"
#include "client/ui/cards/offline_document.h"
#include "client/ui/style/code_colours.h"
#include "client/ui/style/link_colours.h"

namespace pellora::client {

namespace {

constexpr int FIT_MIN_LAYOUT_WIDTH = 240;
constexpr int FIT_MIN_HEIGHT = 30;
constexpr int FIT_EXTRA_HEIGHT = 10;
// An error card (a long refusal) stays this high at most and scrolls its text; answers do not.
constexpr int ERROR_MAX_HEIGHT = 1400;
// The live answer renders its last block again at most this often.
constexpr int LIVE_RENDER_MS = 50;
constexpr int ANIMATION_PERIOD_MS = 350;
constexpr const char* THINKING = "Thinking";
constexpr const char* NO_TEXT_MARKDOWN = "*(No text was returned.)*";

QString colour(const Palette& palette, const char* key) {
  return palette.value(key);
}

QString header_style(const Palette& theme) {
  return QStringLiteral("font-weight:700;color:%1;font-size:9pt;").arg(colour(theme, "muted"));
}

QString browser_style(const Palette& theme, bool is_user, bool error_look) {
  if (is_user) {
    return QStringLiteral("background:transparent;border:none;color:%1;")
        .arg(colour(theme, "user_text"));
  }
  if (error_look) return QStringLiteral("color:%1;").arg(colour(theme, "danger"));
  return QStringLiteral("background:transparent;border:none;color:%1;").arg(colour(theme, "text"));
}

QString edit_button_style(const Palette& theme) {
  return QStringLiteral("color:%1;").arg(colour(theme, "muted"));
}

QString sources_button_text(qsizetype count, bool open) {
  return QStringLiteral("Sources (%1)  %2").arg(count).arg(open ? QChar(0x25BE) : QChar(0x25B8));
}

}  // namespace

QString source_link_html(const QJsonValue& source, const QString& colour) {
  const QJsonObject object = source.toObject();
  const QString url = object.value("url").toString();
  QString text = object.value("title").toString();
  if (text.isEmpty()) text = url;
  if (text.isEmpty()) text = QStringLiteral("Source");
  const QString style = colour.isEmpty()
                            ? QString()
                            : QStringLiteral(" style=\"color:%1;\"").arg(colour.toHtmlEscaped());
  return QStringLiteral("<a href=\"%1\"%2>%3</a>")
      .arg(url.toHtmlEscaped(), style, text.toHtmlEscaped());
}

bool is_openable_link(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

MessageWidget::MessageWidget(const Palette& theme, const QString& message_id, const QString& role,
                             const QString& content, const QString& model_label,
                             const QJsonArray& sources, const QStringList& variants,
                             int active_variant, bool loading, bool error, QWidget* parent)
    : QFrame(parent),
      _theme(theme),
      _message_id(message_id),
      _model_label(model_label),
      _loading(loading),
      _role(role),
      _content(content),
      _variants(variants),
      _active_variant(active_variant),
      _sources(sources),
      _error(error) {
  _live_open_code = std::make_unique<LiveCodeBlock>();
  _build(true);
}

MessageWidget::MessageWidget(Deferred, const Palette& theme, const QString& message_id,
                             const QString& role, const QString& content,
                             const QString& model_label, const QJsonArray& sources,
                             const QStringList& variants, int active_variant, int estimated_height,
                             QWidget* parent)
    : QFrame(parent),
      _theme(theme),
      _message_id(message_id),
      _model_label(model_label),
      _role(role),
      _content(content),
      _variants(variants),
      _active_variant(active_variant),
      _sources(sources) {
  _live_open_code = std::make_unique<LiveCodeBlock>();
  setObjectName("MessageCard");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  setFixedHeight(std::max(1, estimated_height));
}

MessageWidget* MessageWidget::_built_self() const {
  // Building is not a visible change of the card's state: the card only looks the same sooner.
  auto* self = const_cast<MessageWidget*>(this);
  self->ensure_built();
  return self;
}

void MessageWidget::ensure_built() {
  if (_built) return;
  // Children made while the card is hidden appear with it when it is shown again, in this
  // turn; children added to a shown card would appear one turn later, one by one.
  const bool shown = isVisible();
  if (shown) hide();
  setMinimumHeight(0);
  setMaximumHeight(QWIDGETSIZE_MAX);
  _build(false);
  if (shown) {
    show();
    // The browser takes its final width and style-sheet font now, so the text below is laid
    // out once, as it will be shown.
    layout()->activate();
  }
  _show_content();
  if (shown) {
    _fit_browser();
  } else {
    QTimer::singleShot(0, this, &MessageWidget::_fit_browser);
  }
}

int MessageWidget::estimated_height(const QString& role, const QString& content, int width) {
  // Roughly the built card: card and body margins, header and controls rows, and about
  // 7 pixels per character on 20-pixel lines, in the browser's height bounds.
  const bool is_user = role == QLatin1String("user");
  const int text_width =
      std::max(FIT_MIN_LAYOUT_WIDTH, std::min(width, is_user ? 720 : 900) - 36 - 16 - 8);
  const int per_line = std::max(1, text_width / 7);
  int lines = 0;
  for (const QStringView line : QStringView(content).split(QChar('\n'))) {
    lines += std::max<qsizetype>(1, (line.size() + per_line - 1) / per_line);
  }
  // An answer is shown whole, however long: no cap.
  const int text = std::max(lines * 20 + FIT_EXTRA_HEIGHT, FIT_MIN_HEIGHT);
  const int chrome = 10 + 15 + (is_user ? 30 : 20 + 30 + 10);
  return text + chrome;
}

void MessageWidget::_build(bool show_text) {
  _built = true;
  const bool is_user = _role == QLatin1String("user");
  const Palette& theme = _theme;
  if (_variants.isEmpty() && !is_user && !_content.isEmpty()) _variants = QStringList{_content};
  // A stored index outside the list (damaged row) shows the nearest real variant.
  _active_variant =
      _variants.isEmpty() ? 0 : std::clamp(_active_variant, 0, int(_variants.size()) - 1);

  setObjectName("MessageCard");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(18, 5, 18, 5);

  auto* bubble = new QFrame(this);
  bubble->setObjectName("Bubble");
  bubble->setStyleSheet("QFrame#Bubble{background:transparent;border:none;}");
  if (is_user) {
    bubble->setMaximumWidth(720);
    bubble->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Minimum);
  } else {
    bubble->setMaximumWidth(900);
    bubble->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  }
  auto* body = new QVBoxLayout(bubble);
  body->setContentsMargins(8, 8, 8, 7);
  body->setSpacing(5);

  if (!is_user) {
    auto* header = new QHBoxLayout();
    QString header_text = QStringLiteral("Pellora AI");
    if (!_model_label.isEmpty()) header_text += QStringLiteral("  \u00B7  ") + _model_label;
    _header_label = new QLabel(header_text, bubble);
    _header_label->setTextFormat(Qt::PlainText);
    _header_label->setStyleSheet(header_style(theme));
    header->addWidget(_header_label);
    header->addStretch();
    body->addLayout(header);
  }

  _browser = new AnswerBrowser(bubble);
  // Even plain text never makes this browser fetch a resource.
  _browser->setDocument(new OfflineTextDocument(_browser));
  // Links are opened by us, only towards the system browser: the card never navigates.
  _browser->setOpenLinks(false);
  _browser->setOpenExternalLinks(false);
  connect(_browser, &QTextBrowser::anchorClicked, this, &MessageWidget::_open_link);
  // The card is as tall as its text; a table or code block wider than the card scrolls sideways
  // inside its own block (AnswerBrowser), never the card as a whole.
  _browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _browser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _browser->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _browser->setMinimumHeight(24);
  // One style sheet per browser, set once: each further one re-polishes the widget.
  _browser->setStyleSheet(browser_style(theme, is_user, _error && !_loading));
  _browser->viewport()->setStyleSheet("background: transparent;");
  // The card shows its whole text, so it never scrolls up and down itself (the wheel goes to the
  // conversation); the browser can keep a range from a narrower layout, which is dropped here.
  if (!(_error && !_loading)) {
    QScrollBar* vertical = _browser->verticalScrollBar();
    connect(vertical, &QScrollBar::rangeChanged, this, [this, vertical](int, int maximum) {
      if (maximum > 0 && !(_error && !_loading)) vertical->setRange(0, 0);
    });
  }
  // The text browser keeps no edit history: a long stream would pile up one entry per piece.
  _watch_document();
  if (show_text) _show_content();
  body->addWidget(_browser);
  if (_error && !_loading) {
    _details = new FailureDetails(theme, _content, bubble);
    body->addWidget(_details);
  }
  if (show_text) QTimer::singleShot(0, this, &MessageWidget::_fit_browser);
  const bool newest = _variants.isEmpty() || _active_variant == _variants.size() - 1;
  if (!_notice.isEmpty() && newest && !_error) {
    _notice_label = new QLabel(_notice, this);
    _notice_label->setObjectName(QStringLiteral("Muted"));
    _notice_label->setWordWrap(true);
    _notice_label->setTextFormat(Qt::PlainText);
    body->addWidget(_notice_label);
  }

  if (!_sources.isEmpty()) _build_sources_section(body);
  _build_controls(body);
  _body = body;
  _place_extras();

  // The bubble takes the row up to its maximum width; only the rest is left empty.
  if (is_user) {
    outer->addStretch();
    outer->addWidget(bubble);
  } else {
    outer->addWidget(bubble, 1);
    outer->addStretch(0);
  }
  name_message_card(*this);
}

void MessageWidget::_show_content() {
  if (_role == QLatin1String("user")) {
    _browser->setPlainText(_content);
  } else if (_loading) {
    _browser->setPlainText(THINKING);
    _animation_timer = new QTimer(this);
    _animation_timer->setInterval(ANIMATION_PERIOD_MS);
    connect(_animation_timer, &QTimer::timeout, this, &MessageWidget::_animate);
    _animation_timer->start();
  } else if (_error) {
    // What happened and what to do; the worker's own text is the Details line below.
    _browser->setPlainText(plain_failure(_content, _failure_kind));
  } else {
    _show_markdown(_content);
  }
}

MessageWidget::~MessageWidget() = default;

void MessageWidget::set_failure_kind(FailedRequest kind) {
  _failure_kind = kind;
  if (!_built || !_error || _loading) return;
  _browser->setPlainText(plain_failure(_content, _failure_kind));
  _fit_browser();
}

void MessageWidget::set_theme(const Palette& theme) {
  _theme = theme;
  if (_built) _apply_colours();
}

void MessageWidget::_apply_colours() {
  if (_header_label) _header_label->setStyleSheet(header_style(_theme));
  _browser->setStyleSheet(
      browser_style(_theme, _role == QLatin1String("user"), _error && !_loading));
  if (_edit_button) _edit_button->setStyleSheet(edit_button_style(_theme));
  if (_details) _details->set_theme(_theme);
  // A rendered answer carries its colours in the text itself: it is rendered again.
  if (_live_timer != nullptr || (_role != QLatin1String("user") && !_loading && !_error &&
                                 _markdown.isNull() && !_content.isEmpty())) {
    _reset_live();
    _render_live();
  } else if (!_markdown.isNull()) {
    _show_markdown(_markdown);
  } else {
    colour_links(_browser->document(), QColor(_theme.value("accent")));
  }
  // A user card's Copy is muted like its Edit; an answer's stays a plain ghost button.
  if (_copy_button && _role == QLatin1String("user")) {
    _copy_button->setStyleSheet(edit_button_style(_theme));
  }
  if (_sources_frame) {
    const QList<QLabel*> links = _sources_frame->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    for (qsizetype i = 0; i < links.size() && i < _sources.size(); ++i) {
      links[i]->setText(source_link_html(_sources.at(i), _theme.value("accent")));
    }
  }
}

void MessageWidget::_build_sources_section(QLayout* body) {
  _sources_button = new QToolButton(this);
  _sources_button->setText(sources_button_text(_sources.size(), false));
  _sources_button->setCheckable(true);
  _sources_button->setChecked(false);
  body->addWidget(_sources_button);
  body->setAlignment(_sources_button, Qt::AlignLeft);

  _sources_frame = new QFrame(this);
  auto* list = new QVBoxLayout(_sources_frame);
  list->setContentsMargins(4, 2, 4, 2);
  for (const QJsonValue& source : std::as_const(_sources)) {
    // The style sheet's "QTextBrowser a" rule does not reach a label, and a label's rich text
    // ignores its palette's link colour: the accent goes into the link itself.
    auto* link = new QLabel(source_link_html(source, _theme.value("accent")), _sources_frame);
    link->setTextFormat(Qt::RichText);
    link->setWordWrap(true);
    link->setOpenExternalLinks(false);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(link, &QLabel::linkActivated, this,
            [this](const QString& target) { _open_link(QUrl(target)); });
    list->addWidget(link);
  }
  _sources_frame->hide();
  body->addWidget(_sources_frame);

  const qsizetype count = _sources.size();
  connect(_sources_button, &QToolButton::toggled, this, [this, count](bool open) {
    _sources_frame->setVisible(open);
    _sources_button->setText(sources_button_text(count, open));
  });
}

void MessageWidget::add_extra(QWidget* extra) {
  extra->setParent(this);
  extra->hide();
  _extras.append(extra);
  if (_built) _place_extras();
}

void MessageWidget::_place_extras() {
  for (QWidget* extra : _extras) {
    if (extra->parentWidget() != this) continue;  // placed already
    _body->addWidget(extra);
    extra->show();
  }
}

void MessageWidget::_build_controls(QLayout* body) {
  const bool is_user = _role == QLatin1String("user");
  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  auto ghost = [this](const QString& text) {
    auto* button = new QPushButton(text, this);
    button->setObjectName("GhostButton");
    return button;
  };

  if (is_user) {
    if (!_message_id.isEmpty()) {
      _edit_button = ghost("Edit");
      _edit_button->setStyleSheet(edit_button_style(_theme));
      connect(_edit_button, &QPushButton::clicked, this,
              [this] { emit edit_requested(_message_id); });
      row->addWidget(_edit_button);
      _copy_button = ghost("Copy");
      _copy_button->setStyleSheet(edit_button_style(_theme));
      _copy_button->setToolTip(COPY_MESSAGE_TOOLTIP);
      connect(_copy_button, &QPushButton::clicked, this, &MessageWidget::copy_to_clipboard);
      row->addWidget(_copy_button);
    }
  } else if (_error) {
    _retry_button = new QPushButton("Retry", this);
    connect(_retry_button, &QPushButton::clicked, this, [this] { emit retry_requested(); });
    row->addWidget(_retry_button);
  } else if (!_message_id.isEmpty()) {
    _regenerate_button = ghost("Regenerate");
    connect(_regenerate_button, &QPushButton::clicked, this,
            [this] { emit regenerate_requested(_message_id); });
    row->addWidget(_regenerate_button);
    _copy_button = ghost("Copy");
    _copy_button->setToolTip(COPY_ANSWER_TOOLTIP);
    connect(_copy_button, &QPushButton::clicked, this, &MessageWidget::copy_to_clipboard);
    row->addWidget(_copy_button);
    if (_variants.size() > 1) {
      const int count = int(_variants.size());
      _previous_button = ghost(QString(QChar(0x2039)));
      _previous_button->setEnabled(_active_variant > 0);
      connect(_previous_button, &QPushButton::clicked, this,
              [this] { emit variant_requested(_message_id, _active_variant - 1); });
      _variant_label =
          new QLabel(QStringLiteral("%1 / %2").arg(_active_variant + 1).arg(count), this);
      _variant_label->setObjectName("Muted");
      _next_button = ghost(QString(QChar(0x203A)));
      _next_button->setEnabled(_active_variant < count - 1);
      connect(_next_button, &QPushButton::clicked, this,
              [this] { emit variant_requested(_message_id, _active_variant + 1); });
      row->addWidget(_previous_button);
      row->addWidget(_variant_label);
      row->addWidget(_next_button);
    }
  }

  if (row->count() == 0) {
    delete row;
    return;
  }
  row->addStretch();
  static_cast<QVBoxLayout*>(body)->addLayout(row);
}

void MessageWidget::_show_markdown(const QString& text) {
  _markdown = text;
  // Parsing into a document that no layout watches yet, then handing it over, lays the text
  // out once; parsing into the shown document lays it out again for every inserted block
  // (seconds for a long answer).
  QTextDocument* previous = _browser->document();
  auto* document = new OfflineTextDocument(_browser);
  document->setDefaultFont(previous->defaultFont());
  document->setUndoRedoEnabled(false);
  QList<ShownCode> code;
  {
    // Inside an edit block the cursor does not look for its line after every text run;
    // outside, each run re-analyses the whole paragraph so far, which costs about a second
    // for one long paragraph.
    QTextCursor batch(document);
    batch.beginEditBlock();
    code = append_markdown(batch, true, text, markdown_look(_theme));
    colour_links(document, QColor(_theme.value("accent")));
    batch.endEditBlock();
    if (!_code_buttons) _code_buttons = new CodeCopyButtons(_browser);
    _code_buttons->set_blocks(code, _theme);
  }
  // Laid out once, at the width it is shown at, with the prose kept to its measure.
  const qreal width = std::max(FIT_MIN_LAYOUT_WIDTH, _browser->viewport()->width());
  keep_reading_measure(document, width);
  keep_tables_readable(document, width);
  _measured_width = width;
  document->setTextWidth(width);
  QPointer<QTextDocument> old(previous);
  _browser->setDocument(document);
  if (old && old->parent() == _browser) old->deleteLater();
  _watch_document();
  _code_buttons->show_blocks();
  // Long code blocks take their colours after the card is shown.
  if (std::any_of(code.cbegin(), code.cend(),
                  [](const ShownCode& c) { return c.coloured_later; })) {
    if (!_lazy_colours) _lazy_colours = new LazyCodeColours(this);
    _lazy_colours->start(document, code, code_colours(_theme));
  } else if (_lazy_colours) {
    _lazy_colours->start(document, {}, code_colours(_theme));
  }
}

QTextBrowser* MessageWidget::browser() const {
  return _built_self()->_browser;
}

QList<QToolButton*> MessageWidget::code_copy_buttons() const {
  const MessageWidget* self = _built_self();
  return self->_code_buttons ? self->_code_buttons->buttons() : QList<QToolButton*>{};
}

QString MessageWidget::copy_text() const {
  return card_copy_text(_role, _content, _sources);
}

void MessageWidget::copy_to_clipboard() const {
  QGuiApplication::clipboard()->setText(copy_text());
}

void MessageWidget::_watch_document() {
  QTextDocument* document = _browser->document();
  document->setUndoRedoEnabled(false);
  connect(document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          &MessageWidget::_fit_browser, Qt::UniqueConnection);
}

void MessageWidget::_fit_browser() {
  QTextDocument* document = _browser->document();
  const qreal width = std::max(FIT_MIN_LAYOUT_WIDTH, _browser->viewport()->width());
  // Setting the same width again would lay the whole document out anew on every piece.
  // The browser sets the width itself when it is resized: the measure follows any new width.
  if (_measured_width != width || document->textWidth() != width) {
    keep_reading_measure(document, width);
    keep_tables_readable(document, width);
    _measured_width = width;
    if (document->textWidth() != width) document->setTextWidth(width);
  }
  // Wide blocks take the room for their own scroll bars before the height is measured.
  _browser->fit_wide_blocks();
  // The whole text, however long: the conversation's scroll area is the one that scrolls.
  // The frame a style gives the browser is inside its height too.
  int natural = int(std::floor(document->size().height())) +
                std::max(FIT_EXTRA_HEIGHT, 2 * _browser->frameWidth() + 2);
  int height = std::max(natural, FIT_MIN_HEIGHT);
  if (_error && !_loading && height > ERROR_MAX_HEIGHT) {
    // An error's whole text stays reachable: it scrolls past the height cap.
    height = ERROR_MAX_HEIGHT;
    _browser->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  }
  if (_browser->minimumHeight() != height || _browser->maximumHeight() != height) {
    _browser->setFixedHeight(height);
  }
}

void MessageWidget::_animate() {
  _dot_count = (_dot_count + 1) % 4;
  _browser->setPlainText(QString::fromLatin1(THINKING) + QString(_dot_count, QChar('.')));
}

void MessageWidget::_stop_animation() {
  if (_animation_timer == nullptr) return;
  _animation_timer->stop();
  _animation_timer->deleteLater();
  _animation_timer = nullptr;
}

void MessageWidget::_open_link(const QUrl& url) {
  if (is_openable_link(url)) QDesktopServices::openUrl(url);
}

void MessageWidget::begin_stream() {
  ensure_built();
  _stop_animation();
  _content.clear();
  _markdown = QString();
  _browser->clear();
  _reset_live();
}

void MessageWidget::_reset_live() {
  _live_open_code->reset();
  _live_frozen = 0;
  _live_tail_start = 0;
  _live_tail_fresh = true;
  _live_code.clear();
  _live_rendered_at = 0;
  QTextDocument* document = _browser->document();
  if (!document->isEmpty()) {
    QTextCursor all(document);
    all.select(QTextCursor::Document);
    all.removeSelectedText();
    all.setBlockFormat(QTextBlockFormat());
    all.setBlockCharFormat(QTextCharFormat());
  }
}

void MessageWidget::append_delta(const QString& piece) {
  ensure_built();
  if (_animation_timer != nullptr) begin_stream();
  if (piece.isEmpty()) return;
  _content += piece;
  if (_live_timer == nullptr) {
    _live_timer = new QTimer(this);
    _live_timer->setSingleShot(true);
    connect(_live_timer, &QTimer::timeout, this, &MessageWidget::_render_live);
  }
  // A piece after a pause shows at once; pieces in a fast stream together, at most once per
  // LIVE_RENDER_MS: each rendering lays out the document's blocks again, which grows with it.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  if (now - _live_rendered_at >= LIVE_RENDER_MS) {
    _live_timer->stop();
    _render_live();
  } else if (!_live_timer->isActive()) {
    _live_timer->start(int(LIVE_RENDER_MS - (now - _live_rendered_at)));
  }
}

void MessageWidget::_render_live() {
  _live_rendered_at = QDateTime::currentMSecsSinceEpoch();
  QTextDocument* document = _browser->document();
  const MarkdownLook look = markdown_look(_theme);
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  const int changed_from = _live_tail_start;
  // A code block still being written grows in place; anything else at the end is rendered
  // again: the finished blocks before it stay.
  const bool writing_code = _live_open_code->active();
  bool open_code = writing_code && _advance_live_code(cursor, look);
  if (!writing_code) {
    cursor.setPosition(std::min(_live_tail_start, document->characterCount() - 1));
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // An empty block kept for the tail leaves the list its last rendering put it in.
    if (QTextList* list = cursor.currentList(); list && _live_tail_fresh) {
      list->remove(cursor.block());
    }
  }
  QList<ShownCode> tail_code;
  while (!open_code) {
    const int boundary = last_block_start(_content, _live_frozen);
    if (boundary > _live_frozen) {
      // Blocks that a blank line (or a code fence) has closed are rendered once more, for good.
      bool fresh = _live_tail_fresh;
      const QList<ShownCode> kept =
          append_markdown(cursor, _live_tail_fresh,
                          _content.mid(_live_frozen, boundary - _live_frozen), look, &fresh);
      _live_code += kept;
      // A long block that arrived whole within one rendering takes its colours a part per turn.
      if (std::any_of(kept.cbegin(), kept.cend(),
                      [](const ShownCode& c) { return c.coloured_later; })) {
        if (!_lazy_colours) _lazy_colours = new LazyCodeColours(this);
        _lazy_colours->add(document, kept, code_colours(_theme));
      }
      _live_frozen = boundary;
      _live_tail_fresh = fresh;
      _live_tail_start = fresh ? cursor.block().position() : document->characterCount() - 1;
    }
    const std::optional<CodeFence> fence = fence_opened_at(_content, _live_frozen);
    if (fence)
      _live_open_code->begin(cursor, _live_tail_fresh, _content, _live_frozen, *fence, look);
    if (!fence || !_live_open_code->active()) {
      tail_code = append_markdown(cursor, _live_tail_fresh, _content.mid(_live_frozen), look);
      break;
    }
    open_code = _advance_live_code(cursor, look);
  }
  // New blocks take the measure and new tables their columns as they arrive.
  if (_measured_width > 0) {
    keep_reading_measure(document, _measured_width, changed_from);
    keep_tables_readable(document, _measured_width);
  }
  cursor.endEditBlock();
  cursor.movePosition(QTextCursor::End);
  _browser->setTextCursor(cursor);
  QList<ShownCode> code = _live_code;
  code += open_code ? QList<ShownCode>{_live_open_code->shown()} : tail_code;
  if (!_code_buttons) _code_buttons = new CodeCopyButtons(_browser);
  _code_buttons->set_blocks(code, _theme);
  _code_buttons->show_blocks();
}

bool MessageWidget::_advance_live_code(QTextCursor& cursor, const MarkdownLook& look) {
  const CodeFence fence = _live_open_code->fence();
  int code_end = 0;
  const int closed_at = fence_closed_at(_content, fence, &code_end);
  const bool closed = closed_at >= 0;
  const int end = closed ? code_end : int(_content.size());
  _live_open_code->show(_content.mid(fence.code_start, end - fence.code_start), closed, look);
  if (!closed) return true;
  // A closed fence ends its block for good, whatever follows: it is kept as it is shown.
  _live_code.append(_live_open_code->shown());
  _live_frozen = closed_at;
  _live_tail_start = _live_open_code->end_position();
  _live_tail_fresh = true;
  _live_open_code->reset();
  cursor.setPosition(std::min(_live_tail_start, _browser->document()->characterCount() - 1));
  return false;
}

void MessageWidget::finish_stream(const QJsonArray& sources) {
  ensure_built();
  _stop_animation();
  _sources = sources;
  if (_live_timer != nullptr) {
    _live_timer->stop();
    _live_timer->deleteLater();
    _live_timer = nullptr;
  }
  _show_markdown(_content.isEmpty() ? QString::fromLatin1(NO_TEXT_MARKDOWN) : _content);
  _fit_browser();
}

}  // namespace pellora::client
