// The window's frame: construction, the widget tree, the settings map, the theme, the model
// list, the credit badge, the backend check, the busy flag and closing.
#include "client/ui/window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "client/core/client_constants.h"
#include "client/core/request_workers.h"
#include "client/ui/access/accessible_names.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/chat_list/chat_list_accessible.h"
#include "client/ui/style/combo_box_style.h"
#include "client/ui/style/contrast.h"
#include "client/ui/widgets/elided_label.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/widgets/plain_text.h"
#include "client/ui/window/window_keys.h"

namespace pellora::client {

namespace {

QString without_trailing_slashes(QString url) {
  while (url.endsWith(u'/')) url.chop(1);
  return url;
}

// A label with an inline style, the way the window's headings are drawn.
QLabel* styled_label(const QString& text, const QString& style, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(style);
  return label;
}

QLabel* muted_label(const QString& text, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setObjectName("Muted");
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

}  // namespace

PelloraMainWindow::PelloraMainWindow(Database* store, qint64 account_id, QWidget* parent)
    : QMainWindow(parent), db(store), user_id(account_id) {
  user = db->user(user_id);
  if (!user) throw StoreError(QStringLiteral("Local account was not found."));

  models = DEFAULT_MODELS();
  _read_settings();
  theme = palette_for_theme(settings.value("theme"));

  setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
  if (QFile::exists(ICON_PATH())) setWindowIcon(QIcon(ICON_PATH()));
  resize(1240, 820);
  setMinimumSize(980, 680);

  _build_ui();
  name_main_window(*this);
  install_window_keys(*this);
  _install_copy_shortcut();
  _install_follow();
  _apply_theme();
  _load_chats();
  content_stack->setCurrentWidget(empty_page);
  _refresh_credit_label();
  QTimer::singleShot(150, this, &PelloraMainWindow::test_backend);
}

PelloraMainWindow::~PelloraMainWindow() = default;

void PelloraMainWindow::_read_settings() {
  const QString prefix = QStringLiteral("user:%1:").arg(user_id);
  settings["theme"] = db->setting(prefix + "theme", "dark");
  settings["default_model"] = db->setting(prefix + "default_model", FALLBACK_MODEL);
  settings["default_response_length"] =
      db->setting(prefix + "default_response_length", FALLBACK_RESPONSE_LENGTH);
  settings["backend_url"] =
      without_trailing_slashes(db->setting("backend_url", DEFAULT_BACKEND_URL()));
  settings["backend_token"] = db->setting("backend_token", DEFAULT_ACCESS_TOKEN());
}

// --- widget tree ---

void PelloraMainWindow::_build_ui() {
  auto* root = new QWidget(this);
  root->setObjectName("Root");
  auto* layout = new QHBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(_build_sidebar());
  layout->addWidget(_build_right_column(), 1);
  setCentralWidget(root);
}

QWidget* PelloraMainWindow::_build_sidebar() {
  sidebar = new QFrame;
  sidebar->setObjectName("Sidebar");
  sidebar->setFixedWidth(270);
  auto* layout = new QVBoxLayout(sidebar);
  layout->setContentsMargins(14, 16, 14, 14);
  layout->setSpacing(9);

  auto* logo_row = new QHBoxLayout;
  auto* logo = new QLabel("Pellora");
  logo->setObjectName("Logo");
  logo_row->addWidget(logo);
  logo_row->addStretch();
  layout->addLayout(logo_row);

  new_chat_button = new QPushButton(QString::fromUtf8("\uFF0B  New chat"));
  new_chat_button->setObjectName("PrimaryButton");
  layout->addWidget(new_chat_button);

  search_box = new QLineEdit;
  search_box->setPlaceholderText("Search chats");
  layout->addWidget(search_box);

  chat_list = new QListWidget;
  chat_list->setSpacing(4);
  make_chat_list_accessible(chat_list);
  chat_list->viewport()->installEventFilter(this);
  layout->addWidget(chat_list, 1);

  auto* account_line = new QFrame;
  auto* account_layout = new QHBoxLayout(account_line);
  account_layout->setContentsMargins(4, 7, 4, 0);
  account_label = new QLabel(user->email);
  // An address or a title is text: a QLabel would take one that starts like a tag as markup.
  account_label->setTextFormat(Qt::PlainText);
  account_label->setObjectName("Muted");
  account_label->setToolTip(plain_tooltip(user->email));
  account_layout->addWidget(account_label, 1);
  settings_button = new QPushButton(QString::fromUtf8("\u2699"));
  settings_button->setObjectName("GhostButton");
  settings_button->setToolTip("Settings");
  account_layout->addWidget(settings_button);
  layout->addWidget(account_line);

  connect(new_chat_button, &QPushButton::clicked, this, &PelloraMainWindow::new_chat);
  connect(search_box, &QLineEdit::textChanged, this, &PelloraMainWindow::_load_chats);
  connect(search_box, &QLineEdit::returnPressed, this, &PelloraMainWindow::_open_first_result);
  connect(chat_list, &QListWidget::itemSelectionChanged, this, &PelloraMainWindow::_chat_selected);
  connect(settings_button, &QPushButton::clicked, this, &PelloraMainWindow::open_settings);
  return sidebar;
}

QWidget* PelloraMainWindow::_build_right_column() {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  topbar = new QFrame;
  topbar->setObjectName("TopBar");
  auto* bar = new QHBoxLayout(topbar);
  bar->setContentsMargins(18, 11, 18, 11);
  // A long title is cut with "…" (whole in its tooltip) instead of running under the model box.
  chat_title = new ElidedLabel("Pellora");
  chat_title->setStyleSheet("font-size:13pt;font-weight:700;");
  chat_title->setMaximumWidth(360);
  bar->addWidget(chat_title);
  bar->addStretch();
  model_combo = new QComboBox;
  model_combo->setMinimumWidth(165);
  bar->addWidget(model_combo);
  length_combo = new QComboBox;
  length_combo->setMinimumWidth(112);
  length_combo->addItem("Concise", "concise");
  length_combo->addItem("Balanced", "balanced");
  length_combo->addItem("Detailed", "detailed");
  length_combo->setToolTip("Response length");
  bar->addWidget(length_combo);
  web_toggle = new QPushButton;
  web_toggle->setObjectName("WebToggle");
  web_toggle->setCheckable(true);
  web_toggle->setChecked(true);
  bar->addWidget(web_toggle);
  credit_label = new QLabel("0 Credits");
  credit_label->setObjectName("CreditBadge");
  bar->addWidget(credit_label);
  layout->addWidget(topbar);

  content_stack = new QStackedWidget;
  content_stack->addWidget(_build_empty_page());
  content_stack->addWidget(_build_chat_page());
  layout->addWidget(content_stack, 1);

  // First values before the connections, so building the window writes nothing to any chat.
  _populate_models();
  _select_combo_value(length_combo, settings.value("default_response_length"));
  connect(model_combo, &QComboBox::currentIndexChanged, this, &PelloraMainWindow::_model_changed);
  connect(length_combo, &QComboBox::currentIndexChanged, this,
          &PelloraMainWindow::_response_length_changed);
  connect(web_toggle, &QPushButton::toggled, this, &PelloraMainWindow::_web_search_changed);
  return column;
}

QWidget* PelloraMainWindow::_build_empty_page() {
  empty_page = new QWidget;
  auto* layout = new QVBoxLayout(empty_page);
  layout->addStretch(2);
  auto* heading = styled_label("Start a clearer conversation", "font-size:24pt;font-weight:700;");
  heading->setAlignment(Qt::AlignCenter);
  layout->addWidget(heading);
  layout->addWidget(muted_label(
      "Create a chat, describe what you need, and Pellora will refine it one question at a "
      "time."));
  layout->addSpacing(18);
  start_first_chat_button = new QPushButton("Start your first chat");
  start_first_chat_button->setObjectName("PrimaryButton");
  start_first_chat_button->setFixedWidth(210);
  start_first_chat_button->setMinimumHeight(44);
  layout->addWidget(start_first_chat_button, 0, Qt::AlignHCenter);
  layout->addStretch(3);
  connect(start_first_chat_button, &QPushButton::clicked, this, &PelloraMainWindow::new_chat);
  return empty_page;
}

QWidget* PelloraMainWindow::_build_chat_page() {
  chat_page = new QWidget;
  auto* layout = new QVBoxLayout(chat_page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  chat_body_stack = new QStackedWidget;
  new_chat_placeholder = new QWidget;
  auto* placeholder_layout = new QVBoxLayout(new_chat_placeholder);
  placeholder_layout->setContentsMargins(40, 40, 40, 40);
  placeholder_layout->addStretch(2);
  auto* empty_state = new QFrame;
  empty_state->setObjectName("ChatEmptyState");
  empty_state->setMaximumWidth(650);
  auto* empty_state_layout = new QVBoxLayout(empty_state);
  empty_state_layout->setContentsMargins(24, 20, 24, 20);
  auto* question =
      styled_label("What would you like help with?", "font-size:22pt;font-weight:700;");
  question->setAlignment(Qt::AlignCenter);
  empty_state_layout->addWidget(question);
  empty_state_layout->addSpacing(8);
  empty_state_layout->addWidget(muted_label(
      "Describe what you want below. Press Enter to clarify it, or use Send now to skip "
      "duvizircation."));
  // Centred by stretches, not by alignment: an aligned widget gets its size hint's height,
  // which leaves the wrapped second line (and the heading's descenders) cut off.
  empty_state->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  auto* centred = new QHBoxLayout;
  centred->addStretch(1);
  centred->addWidget(empty_state, 100);
  centred->addStretch(1);
  placeholder_layout->addLayout(centred);
  placeholder_layout->addStretch(3);
  chat_body_stack->addWidget(new_chat_placeholder);

  scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll_content = new QWidget;
  messages_layout = new QVBoxLayout(scroll_content);
  messages_layout->setContentsMargins(26, 22, 26, 22);
  messages_layout->setSpacing(5);
  messages_layout->addStretch(1);
  scroll->setWidget(scroll_content);
  chat_body_stack->addWidget(scroll);
  layout->addWidget(chat_body_stack, 1);

  composer_frame = new QFrame;
  composer_frame->setObjectName("ComposerHost");
  composer_host_layout = new QHBoxLayout(composer_frame);
  composer_host_layout->setContentsMargins(24, 8, 24, 16);
  composer_host_layout->setSpacing(0);
  composer_host_layout->addStretch(1);
  composer_column = new QWidget;
  composer_column->setMinimumWidth(360);
  composer_column->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  auto* column_layout = new QVBoxLayout(composer_column);
  column_layout->setContentsMargins(0, 0, 0, 0);
  column_layout->setSpacing(8);

  composer_bubble = new QFrame;
  composer_bubble->setObjectName("ComposerBubble");
  auto* bubble_layout = new QVBoxLayout(composer_bubble);
  bubble_layout->setContentsMargins(14, 9, 14, 10);
  bubble_layout->setSpacing(5);
  attachment_row = new QHBoxLayout;
  bubble_layout->addLayout(attachment_row);
  composer = new EnterTextEdit;
  composer->setPlaceholderText(
      QString::fromUtf8("Describe what you want Pellora to improve\u2026"));
  composer->setMinimumHeight(54);
  composer->setMaximumHeight(112);
  composer->setStyleSheet("border:none;background:transparent;padding:4px;");
  // Tab moves on to the action buttons, so the window can be used from the keyboard alone.
  composer->setTabChangesFocus(true);
  bubble_layout->addWidget(composer);
  column_layout->addWidget(composer_bubble);

  auto* actions = new QHBoxLayout;
  actions->setContentsMargins(4, 0, 4, 0);
  actions->setSpacing(9);
  attach_button = new QPushButton(QString::fromUtf8("\uFF0B Attach"));
  actions->addWidget(attach_button);
  actions->addStretch(1);
  stop_button = new QPushButton("Stop");
  stop_button->setObjectName("DangerButton");
  stop_button->hide();
  actions->addWidget(stop_button);
  send_button = new QPushButton("Send now");
  send_button->setToolTip("Send without duvizircation (Ctrl+Enter)");
  send_button->setMinimumHeight(38);
  send_button->setMinimumWidth(96);
  actions->addWidget(send_button);
  clarify_button = new QPushButton("Clarify");
  clarify_button->setObjectName("PrimaryButton");
  clarify_button->setToolTip("Clarify this request first (Enter)");
  clarify_button->setMinimumHeight(46);
  clarify_button->setMinimumWidth(142);
  actions->addWidget(clarify_button);
  column_layout->addLayout(actions);

  composer_host_layout->addWidget(composer_column, 0);
  composer_host_layout->addStretch(1);
  layout->addWidget(composer_frame);

  connect(composer, &EnterTextEdit::clarify_submit, this, &PelloraMainWindow::start_duvizircation);
  connect(composer, &EnterTextEdit::direct_submit, this, &PelloraMainWindow::send_message);
  connect(attach_button, &QPushButton::clicked, this, &PelloraMainWindow::attach_files);
  connect(stop_button, &QPushButton::clicked, this, &PelloraMainWindow::stop_stream);
  connect(send_button, &QPushButton::clicked, this, &PelloraMainWindow::send_message);
  connect(clarify_button, &QPushButton::clicked, this, &PelloraMainWindow::start_duvizircation);
  connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          &PelloraMainWindow::_keep_bottom_distance);
  connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    if (!_adjusting_scroll) _bottom_distance = scroll->verticalScrollBar()->maximum() - value;
  });

  // The host also changes width without the window resizing (the chat page coming into view).
  composer_frame->installEventFilter(this);
  QTimer::singleShot(0, this, &PelloraMainWindow::_update_composer_width);
  return chat_page;
}

// --- layout ---

void PelloraMainWindow::_update_composer_width() {
  if (!composer_column || !composer_frame || !composer_host_layout) return;
  const QMargins margins = composer_host_layout->contentsMargins();
  const int usable =
      std::max(1, composer_frame->contentsRect().width()) - margins.left() - margins.right();
  composer_column->setFixedWidth(std::max(360, static_cast<int>(0.6 * usable)));
}

void PelloraMainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  QTimer::singleShot(0, this, &PelloraMainWindow::_update_composer_width);
}

bool PelloraMainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == composer_frame && event->type() == QEvent::Resize) {
    QTimer::singleShot(0, this, &PelloraMainWindow::_update_composer_width);
  }
  // Each row handles its own clicks (_select_chat_from_row); a press it passes on must not
  // move the list's selection a second time.
  if (chat_list && watched == chat_list->viewport()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
        return true;
      default:
        break;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// --- theme ---

void PelloraMainWindow::_apply_theme() {
  theme = palette_for_theme(settings.value("theme"));
  qApp->setStyleSheet(stylesheet(theme));
  setStyleSheet(contrast_sheet(theme));
  style_combo_boxes(this, theme);
  if (chat_page) {
    // Scoped to the page itself: a bare "background:" in a widget's own sheet beats the
    // application sheet for every child, which wiped the fills of "Clarify", "Start your first
    // chat" and the composer bubble (white text on white in the light theme).
    const QString background =
        QStringLiteral("*[pelloraPage=\"true\"]{background:%1;}").arg(theme["bg"]);
    for (QWidget* page :
         {scroll_content, scroll->viewport(), chat_page, empty_page, new_chat_placeholder}) {
      page->setProperty("pelloraPage", true);
      page->setStyleSheet(background);
    }
    _update_web_toggle_visual();
  }
  if (!current_chat_id) return;
  // A running exchange still updates its cards; the chat is redrawn in the new colours as soon
  // as the exchange ends (_set_busy), keeping what it showed.
  if (busy) {
    _reload_when_idle = true;
    return;
  }
  _redraw_in_theme();
}

void PelloraMainWindow::_update_web_toggle_visual() {
  if (!web_toggle) return;
  const bool on = web_toggle->isChecked();
  web_toggle->setText(on ? "Web search: ON" : "Web search: OFF");
  const QString background = on ? theme["accent_soft"] : theme["panel_alt"];
  const QString text = on ? accent_on_soft(theme) : theme["muted"];
  const QString border = on ? theme["accent"] : theme["border"];
  web_toggle->setStyleSheet(
      QStringLiteral("QPushButton#WebToggle{background:%1;color:%2;border:1px solid %3;"
                     "border-radius:9px;font-weight:700;}")
          .arg(background, text, border));
}

// --- model list and per-chat controls ---

void PelloraMainWindow::_select_combo_value(QComboBox* combo, const QString& value) {
  const int index = combo->findData(value);
  combo->setCurrentIndex(index >= 0 ? index : (combo->count() > 0 ? 0 : -1));
}

void PelloraMainWindow::_populate_models() {
  const QString remembered = model_combo->currentIndex() >= 0 ? _selected_model() : QString();
  const QSignalBlocker blocker(model_combo);
  model_combo->clear();
  for (const ModelDescriptor& model : models) {
    model_combo->addItem(model.label, model.id);
    // A description comes from the backend: shown as written, never as markup.
    model_combo->setItemData(model_combo->count() - 1, plain_tooltip(model.description),
                             Qt::ToolTipRole);
  }
  const QString wanted =
      !remembered.isEmpty() ? remembered : settings.value("default_model", FALLBACK_MODEL);
  _select_combo_value(model_combo, wanted);
}

QString PelloraMainWindow::_selected_model() const {
  return model_combo ? model_combo->currentData().toString() : QString();
}

QString PelloraMainWindow::_selected_response_length() const {
  return length_combo ? length_combo->currentData().toString() : QString();
}

void PelloraMainWindow::_model_changed() {
  if (!current_chat_id) return;
  db->update_chat(*current_chat_id, {{"model", _selected_model()}});
}

void PelloraMainWindow::_response_length_changed() {
  if (!current_chat_id) return;
  db->update_chat(*current_chat_id, {{"response_length", _selected_response_length()}});
}

void PelloraMainWindow::_web_search_changed() {
  _update_web_toggle_visual();
  if (!current_chat_id) return;
  db->update_chat(*current_chat_id, {{"web_search", web_toggle->isChecked()}});
}

// --- credits ---

void PelloraMainWindow::_refresh_credit_label() {
  user = db->user(user_id);
  credit_label->setText(format_credits(user ? user->credits : 0.0) + " Credits");
}

void PelloraMainWindow::_deduct_credits(double amount) {
  if (!(amount > 0)) return;  // also refuses NaN
  db->update_credits(user_id, -amount);
  _refresh_credit_label();
}

// --- backend check ---

QString PelloraMainWindow::_backend_url(QStringView path) const {
  return client::_backend_url(settings.value("backend_url"), path);
}

HeaderMap PelloraMainWindow::_headers() const {
  return client::_headers(settings.value("backend_token"));
}

void PelloraMainWindow::_start_backend_check(
    QStringView path, void (PelloraMainWindow::*answered)(const QJsonObject&)) {
  auto* worker = new JsonRequestThread("GET", _backend_url(path), _headers(), std::nullopt,
                                       BACKEND_CHECK_TIMEOUT_SECONDS, this);
  connect(worker, &JsonRequestThread::succeeded, this, answered);
  // A failed check is silent: the built-in list stays and errors show when a request is made.
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

void PelloraMainWindow::test_backend() {
  _start_backend_check(u"/health", &PelloraMainWindow::_health_answered);
}

void PelloraMainWindow::_health_answered(const QJsonObject& body) {
  if (!body.value("openai_key_configured").toBool()) return;
  _start_backend_check(u"/models", &PelloraMainWindow::_models_answered);
}

void PelloraMainWindow::_models_answered(const QJsonObject& body) {
  const QJsonValue list = body.value("models");
  if (!list.isArray() || list.toArray().isEmpty()) return;
  QList<ModelDescriptor> offered;
  for (const QJsonValue& entry : list.toArray()) {
    if (!entry.isObject()) continue;
    const QJsonObject model = entry.toObject();
    const QString id = model.value("id").toString();
    const QString label = model.value("label").toString();
    if (id.isEmpty() || label.isEmpty()) continue;
    offered.append({id, label, model.value("description").toString()});
  }
  // A list without one usable entry would leave nothing to choose: keep the current one.
  if (offered.isEmpty()) return;
  models = offered;
  _populate_models();
  if (!current_chat_id) return;
  if (const auto chat = db->chat(*current_chat_id)) {
    const QSignalBlocker blocker(model_combo);
    _select_combo_value(model_combo, chat->model);
  }
}

// --- drafts and titles ---

QString PelloraMainWindow::_ensure_chat() {
  if (current_chat_id) return *current_chat_id;
  QString model = _selected_model();
  if (model.isEmpty()) model = settings.value("default_model");
  if (model.isEmpty()) model = FALLBACK_MODEL;
  QString length = _selected_response_length();
  if (length.isEmpty()) length = settings.value("default_response_length");
  if (length.isEmpty()) length = FALLBACK_RESPONSE_LENGTH;
  current_chat_id = db->create_chat(user_id, model, web_toggle->isChecked(), length);
  _load_chats();
  content_stack->setCurrentWidget(chat_page);
  return *current_chat_id;
}

void PelloraMainWindow::_maybe_title_chat(const QString& text) {
  if (!current_chat_id) return;
  const auto chat = db->chat(*current_chat_id);
  if (!chat || chat->title != NEW_CHAT_TITLE) return;
  QString title = auto_chat_title(text);
  if (title.isEmpty()) title = NEW_CHAT_TITLE;
  db->update_chat(*current_chat_id, {{"title", title}});
  chat_title->setText(title);
  _load_chats();
}

// --- busy state and closing ---

void PelloraMainWindow::_set_busy(bool value, bool show_stop) {
  busy = value;
  // A button that is disabled or hidden while it has the keyboard would pass it on to whatever
  // comes next; it goes back to the composer instead, and stays there when the answer ends.
  if ((value && (send_button->hasFocus() || clarify_button->hasFocus())) ||
      (!value && stop_button->hasFocus())) {
    composer->setFocus(Qt::OtherFocusReason);
  }
  send_button->setEnabled(!value);
  clarify_button->setEnabled(!value);
  stop_button->setVisible(value && show_stop);
  if (!value && _reload_when_idle) {
    _reload_when_idle = false;
    _redraw_in_theme();
  }
  _sync_session_controls();
  if (!value) _answer_waiting_prompt();
}

void PelloraMainWindow::closeEvent(QCloseEvent* event) {
  if (StreamRequestThread* stream = current_stream.data(); stream && stream->isRunning()) {
    stream->stop();
    const bool ended = stream->wait(CLOSE_STREAM_WAIT_MS);
    // The event loop may end with this window: what the stream sent (its pieces, its stop
    // result) is handled now, so the text received so far is kept as Stop keeps it.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (!ended && busy && current_stream == stream) {
      disconnect(stream, nullptr, this, nullptr);
      _stream_completed(stop_result());
    }
  }
  event->accept();
}

}  // namespace pellora::client
