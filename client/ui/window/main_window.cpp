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
#include "client/core/user_texts.h"
#include "client/ui/access/accessible_names.h"
#include "client/ui/access/value_label.h"
#include "client/ui/cards/message_widget.h"
#include "client/core/chat_search.h"
#include "client/ui/chat_list/chat_list_accessible.h"
#include "client/ui/chat_list/chat_list_view.h"
#include "client/ui/style/combo_box_style.h"
#include "client/ui/style/contrast.h"
#include "client/ui/widgets/elided_label.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/widgets/plain_text.h"

namespace pellora::client {

namespace {

// Strips trailing slashes because request paths such as "/health" begin with their own:
// "host/api//" becomes "host/api", and a text of nothing but slashes becomes empty.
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

// Carries an object name instead of an inline style, so a sheet rule for that name can colour it
// with the theme. Word wrap lets the long hints break over lines instead of forcing the page wide.
QLabel* muted_label(const QString& text, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setObjectName("Muted");
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// Runs in an order the later steps depend on. The user row, the built-in models and the settings
// come first because _build_ui() reads all three: the sidebar shows the user's address, and
// _populate_models() fills the model box. _apply_theme() follows the widget tree, since it styles
// widgets through pointers set there. The two single-shot timers fire once the event loop runs,
// after the constructor has returned.
PelloraMainWindow::PelloraMainWindow(Database* store, qint64 account_id, QWidget* parent)
    : QMainWindow(parent), db(store), user_id(account_id) {
  user = db->user(user_id);
  // Thrown before the widget tree is built, which relies on it: _build_sidebar() reads user->email
  // without a check of its own.
  if (!user) throw StoreError(QStringLiteral("Local account was not found."));

  models = DEFAULT_MODELS();
  _read_settings();
  theme = palette_for_theme(settings.value("theme"));

  setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
  if (QFile::exists(ICON_PATH())) setWindowIcon(QIcon(ICON_PATH()));
  resize(1240, 820);
  setMinimumSize(980, 680);

  _build_ui();
  _name_controls();
  _install_keys();
  _install_copy_shortcut();
  _install_follow();
  _install_file_drops();
  _apply_theme();
  _load_chats();
  _watch_message_index();
  // The window starts on the page without a chat; _ensure_chat() switches to the chat page when it
  // creates one.
  _conversation.content_stack->setCurrentWidget(_conversation.empty_page);
  // Once the window is up, so the chat's cards are laid out at their real width.
  QTimer::singleShot(0, this, &PelloraMainWindow::_reopen_last_chat);
  _refresh_credit_label();
  // The check runs on a worker thread shortly after the start. If it fails, the model list set
  // above remains in use.
  QTimer::singleShot(150, this, &PelloraMainWindow::test_backend);
}

PelloraMainWindow::~PelloraMainWindow() = default;

// Copies stored settings into the in-memory map, whose keys carry no prefix. The theme, the
// defaults and the two texts at the end are kept per account, so account 7 reads "user:7:theme";
// the backend address and token have no prefix and are shared by the accounts of one store.
void PelloraMainWindow::_read_settings() {
  const QString prefix = QStringLiteral("user:%1:").arg(user_id);
  settings["theme"] = db->setting(prefix + "theme", "dark");
  settings["default_model"] = db->setting(prefix + "default_model", FALLBACK_MODEL);
  settings["default_response_length"] =
      db->setting(prefix + "default_response_length", FALLBACK_RESPONSE_LENGTH);
  settings["backend_url"] =
      without_trailing_slashes(db->setting("backend_url", DEFAULT_BACKEND_URL()));
  settings["backend_token"] = db->setting("backend_token", DEFAULT_ACCESS_TOKEN());
  settings["about_you"] = db->setting(prefix + ABOUT_YOU_KEY);
  settings["answer_style"] = db->setting(prefix + ANSWER_STYLE_KEY);
}

// --- widget tree ---

void PelloraMainWindow::_build_ui() {
  auto* root = new QWidget(this);
  root->setObjectName("Root");
  auto* layout = new QHBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The sidebar has a fixed width of 270 and the right column takes the rest through its stretch
  // of 1: a window 1240 wide leaves 970 for it.
  layout->addWidget(_build_sidebar());
  layout->addWidget(_build_right_column(), 1);
  setCentralWidget(root);
}

// Creates the widgets without parents; adding them to the layouts hands them to the sidebar frame,
// which _build_ui() in turn places in the root widget. The connections come last, when every
// sender exists.
QWidget* PelloraMainWindow::_build_sidebar() {
  _sidebar.sidebar = new QFrame;
  _sidebar.sidebar->setObjectName("Sidebar");
  _sidebar.sidebar->setFixedWidth(270);
  auto* layout = new QVBoxLayout(_sidebar.sidebar);
  layout->setContentsMargins(14, 16, 14, 14);
  layout->setSpacing(9);

  auto* logo_row = new QHBoxLayout;
  auto* logo = new QLabel("Pellora");
  logo->setObjectName("Logo");
  logo_row->addWidget(logo);
  logo_row->addStretch();
  layout->addLayout(logo_row);

  _sidebar.new_chat_button = new QPushButton(QString::fromUtf8("\uFF0B  New chat"));
  _sidebar.new_chat_button->setObjectName("PrimaryButton");
  layout->addWidget(_sidebar.new_chat_button);

  _sidebar.search_box = new QLineEdit;
  _sidebar.search_box->setPlaceholderText("Search chats");
  layout->addWidget(_sidebar.search_box);

  _sidebar.chat_list = new ChatListView;
  _sidebar.chat_list->setSpacing(4);
  // The search gets the store's path rather than the Database object, and reports back through its
  // found signal, connected below. As it is no widget in a layout, the window is given as its
  // parent.
  _sidebar.chat_search = new ChatSearch(db->path(), user_id, this);
  make_chat_list_accessible(_sidebar.chat_list);
  // A view's mouse events arrive at its viewport, not at the view itself, so the filter has to sit
  // there for eventFilter() to hold them back.
  _sidebar.chat_list->viewport()->installEventFilter(this);
  layout->addWidget(_sidebar.chat_list, 1);

  auto* account_line = new QFrame;
  auto* account_layout = new QHBoxLayout(account_line);
  account_layout->setContentsMargins(4, 7, 4, 0);
  _sidebar.account_label = new QLabel(user->email);
  // An address or a title is text: a QLabel would take one that starts like a tag as markup.
  _sidebar.account_label->setTextFormat(Qt::PlainText);
  _sidebar.account_label->setObjectName("Muted");
  // The plain text format set on the label does not reach its tooltip, which makes its own guess
  // about markup; hence the separate escaping.
  _sidebar.account_label->setToolTip(plain_tooltip(user->email));
  account_layout->addWidget(_sidebar.account_label, 1);
  _sidebar.settings_button = new QPushButton(QString::fromUtf8("\u2699"));
  _sidebar.settings_button->setObjectName("GhostButton");
  _sidebar.settings_button->setToolTip("Settings");
  account_layout->addWidget(_sidebar.settings_button);
  layout->addWidget(account_line);

  connect(_sidebar.new_chat_button, &QPushButton::clicked, this, &PelloraMainWindow::new_chat);
  connect(_sidebar.search_box, &QLineEdit::textChanged, this,
          &PelloraMainWindow::_search_text_changed);
  connect(_sidebar.chat_search, &ChatSearch::found, this,
          &PelloraMainWindow::_message_matches_found);
  connect(_sidebar.search_box, &QLineEdit::returnPressed, this,
          &PelloraMainWindow::_open_first_result);
  // This ties the slot to the selection model in place now. A view's setModel() installs a fresh
  // selection model, so replacing the list's model later would need this connection made again.
  connect(_sidebar.chat_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &PelloraMainWindow::_chat_selected);
  connect(_sidebar.chat_list, &ChatListView::row_clicked, this,
          &PelloraMainWindow::_select_chat_from_row);
  connect(_sidebar.chat_list, &ChatListView::row_menu_requested, this,
          &PelloraMainWindow::_show_chat_menu);
  connect(_sidebar.settings_button, &QPushButton::clicked, this, &PelloraMainWindow::open_settings);
  return _sidebar.sidebar;
}

// Stacks the top bar over the content pages, then fills the model box and selects the default
// length. The slots of the three chat controls are connected at the very end, because they write
// to the open chat.
QWidget* PelloraMainWindow::_build_right_column() {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  _top_bar.topbar = new QFrame;
  _top_bar.topbar->setObjectName("TopBar");
  auto* bar = new QHBoxLayout(_top_bar.topbar);
  bar->setContentsMargins(18, 11, 18, 11);
  // A long title is cut with "…" (whole in its tooltip) instead of running under the model box.
  _top_bar.chat_title = new ElidedLabel("Pellora");
  _top_bar.chat_title->setStyleSheet("font-size:13pt;font-weight:700;");
  _top_bar.chat_title->setMaximumWidth(360);
  bar->addWidget(_top_bar.chat_title);
  bar->addStretch();
  _top_bar.model_combo = new QComboBox;
  _top_bar.model_combo->setMinimumWidth(165);
  bar->addWidget(_top_bar.model_combo);
  _top_bar.length_combo = new QComboBox;
  _top_bar.length_combo->setMinimumWidth(112);
  // The first text is shown and the second is the item's data: _selected_response_length() returns
  // the data, and that is what goes into the chat's record.
  _top_bar.length_combo->addItem("Concise", "concise");
  _top_bar.length_combo->addItem("Balanced", "balanced");
  _top_bar.length_combo->addItem("Detailed", "detailed");
  _top_bar.length_combo->setToolTip("Response length");
  bar->addWidget(_top_bar.length_combo);
  _top_bar.web_toggle = new QPushButton;
  _top_bar.web_toggle->setObjectName("WebToggle");
  _top_bar.web_toggle->setCheckable(true);
  // Web search starts switched on. The toggle has no text yet; _update_web_toggle_visual() gives
  // it both text and colours when the theme is applied.
  _top_bar.web_toggle->setChecked(true);
  bar->addWidget(_top_bar.web_toggle);
  _top_bar.credit_label = new QLabel("0 Credits");
  _top_bar.credit_label->setObjectName("CreditBadge");
  bar->addWidget(_top_bar.credit_label);
  layout->addWidget(_top_bar.topbar);

  _conversation.content_stack = new QStackedWidget;
  _conversation.content_stack->addWidget(_build_empty_page());
  _conversation.content_stack->addWidget(_build_chat_page());
  layout->addWidget(_conversation.content_stack, 1);

  // First values before the connections, so building the window writes nothing to any chat.
  _populate_models();
  // A stored length that matches none of the three items selects the first one, "Concise".
  _select_combo_value(_top_bar.length_combo, settings.value("default_response_length"));
  connect(_top_bar.model_combo, &QComboBox::currentIndexChanged, this,
          &PelloraMainWindow::_model_changed);
  connect(_top_bar.length_combo, &QComboBox::currentIndexChanged, this,
          &PelloraMainWindow::_response_length_changed);
  connect(_top_bar.web_toggle, &QPushButton::toggled, this,
          &PelloraMainWindow::_web_search_changed);
  return column;
}

QWidget* PelloraMainWindow::_build_empty_page() {
  _conversation.empty_page = new QWidget;
  auto* layout = new QVBoxLayout(_conversation.empty_page);
  // With the stretch of 3 at the end, the spare height is split 2 to 3, so the block sits a little
  // above the middle: 500 spare pixels give 200 above and 300 below.
  layout->addStretch(2);
  auto* heading = styled_label("Start a clearer conversation", "font-size:24pt;font-weight:700;");
  heading->setAlignment(Qt::AlignCenter);
  layout->addWidget(heading);
  layout->addWidget(muted_label(
      "Create a chat, describe what you need, and Pellora will refine it one question at a "
      "time."));
  layout->addSpacing(18);
  _conversation.start_first_chat_button = new QPushButton("Start your first chat");
  _conversation.start_first_chat_button->setObjectName("PrimaryButton");
  _conversation.start_first_chat_button->setFixedWidth(210);
  _conversation.start_first_chat_button->setMinimumHeight(44);
  layout->addWidget(_conversation.start_first_chat_button, 0, Qt::AlignHCenter);
  layout->addStretch(3);
  connect(_conversation.start_first_chat_button, &QPushButton::clicked, this,
          &PelloraMainWindow::new_chat);
  return _conversation.empty_page;
}

// Builds the chat page from two parts: a stack that holds either the placeholder or the scrollable
// messages, and the composer below it, which stays visible with both. The composer column is
// centred between two stretches and gets its width from _update_composer_width(), not from the
// layout.
QWidget* PelloraMainWindow::_build_chat_page() {
  _conversation.chat_page = new QWidget;
  auto* layout = new QVBoxLayout(_conversation.chat_page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  _conversation.chat_body_stack = new QStackedWidget;
  _conversation.new_chat_placeholder = new QWidget;
  auto* placeholder_layout = new QVBoxLayout(_conversation.new_chat_placeholder);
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
  // The large middle factor lets the frame grow to its maximum of 650 before the sides get a real
  // share; at 950 available, about 150 remain on either side.
  centred->addStretch(1);
  centred->addWidget(empty_state, 100);
  centred->addStretch(1);
  placeholder_layout->addLayout(centred);
  placeholder_layout->addStretch(3);
  _conversation.chat_body_stack->addWidget(_conversation.new_chat_placeholder);

  _conversation.scroll = new QScrollArea;
  // Lets the area resize its content to the viewport, so cards wrap to the visible width instead
  // of keeping a width of their own.
  _conversation.scroll->setWidgetResizable(true);
  _conversation.scroll_content = new QWidget;
  _conversation.messages_layout = new QVBoxLayout(_conversation.scroll_content);
  _conversation.messages_layout->setContentsMargins(26, 22, 26, 22);
  _conversation.messages_layout->setSpacing(5);
  // Takes up the spare height of a short conversation, which would otherwise be spread over the
  // cards.
  _conversation.messages_layout->addStretch(1);
  // QScrollArea expects the content's layout to be installed before this call, and it takes
  // ownership of the widget here.
  _conversation.scroll->setWidget(_conversation.scroll_content);
  _conversation.chat_body_stack->addWidget(_conversation.scroll);
  layout->addWidget(_conversation.chat_body_stack, 1);

  _composer.composer_frame = new QFrame;
  _composer.composer_frame->setObjectName("ComposerHost");
  _composer.composer_host_layout = new QHBoxLayout(_composer.composer_frame);
  _composer.composer_host_layout->setContentsMargins(24, 8, 24, 16);
  _composer.composer_host_layout->setSpacing(0);
  _composer.composer_host_layout->addStretch(1);
  _composer.composer_column = new QWidget;
  _composer.composer_column->setMinimumWidth(360);
  // The fixed policy makes the layout respect the width that _update_composer_width() sets, while
  // the stretches on both sides absorb the remainder.
  _composer.composer_column->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  auto* column_layout = new QVBoxLayout(_composer.composer_column);
  column_layout->setContentsMargins(0, 0, 0, 0);
  column_layout->setSpacing(8);

  _composer.composer_bubble = new QFrame;
  _composer.composer_bubble->setObjectName("ComposerBubble");
  auto* bubble_layout = new QVBoxLayout(_composer.composer_bubble);
  bubble_layout->setContentsMargins(14, 9, 14, 10);
  bubble_layout->setSpacing(5);
  _composer.attachment_row = new QHBoxLayout;
  bubble_layout->addLayout(_composer.attachment_row);
  _composer.composer = new EnterTextEdit;
  _composer.composer->setPlaceholderText(
      QString::fromUtf8("Describe what you want Pellora to improve\u2026"));
  // The box stays between 54 and 112 pixels high; longer text scrolls inside it, so the composer
  // cannot crowd out the conversation.
  _composer.composer->setMinimumHeight(54);
  _composer.composer->setMaximumHeight(112);
  _composer.composer->setStyleSheet("border:none;background:transparent;padding:4px;");
  // Tab moves on to the action buttons, so the window can be used from the keyboard alone.
  _composer.composer->setTabChangesFocus(true);
  bubble_layout->addWidget(_composer.composer);
  column_layout->addWidget(_composer.composer_bubble);

  auto* actions = new QHBoxLayout;
  actions->setContentsMargins(4, 0, 4, 0);
  actions->setSpacing(9);
  _composer.attach_button = new QPushButton(QString::fromUtf8("\uFF0B Attach"));
  actions->addWidget(_composer.attach_button);
  actions->addStretch(1);
  _composer.stop_button = new QPushButton("Stop");
  _composer.stop_button->setObjectName("DangerButton");
  // Hidden until _set_busy() is called with both of its arguments true.
  _composer.stop_button->hide();
  actions->addWidget(_composer.stop_button);
  _composer.send_button = new QPushButton("Send now");
  _composer.send_button->setToolTip("Send without duvizircation (Ctrl+Enter)");
  _composer.send_button->setMinimumHeight(38);
  _composer.send_button->setMinimumWidth(96);
  actions->addWidget(_composer.send_button);
  _composer.clarify_button = new QPushButton("Clarify");
  _composer.clarify_button->setObjectName("PrimaryButton");
  _composer.clarify_button->setToolTip("Clarify this request first (Enter)");
  _composer.clarify_button->setMinimumHeight(46);
  _composer.clarify_button->setMinimumWidth(142);
  actions->addWidget(_composer.clarify_button);
  column_layout->addLayout(actions);

  _composer.composer_host_layout->addWidget(_composer.composer_column, 0);
  _composer.composer_host_layout->addStretch(1);
  layout->addWidget(_composer.composer_frame);

  // Enter shares its slot with the Clarify button, and Ctrl+Enter shares its slot with Send now.
  // The keyboard route does not pass through the buttons, so their enabled state has no effect on
  // it.
  connect(_composer.composer, &EnterTextEdit::clarify_submit, this,
          &PelloraMainWindow::start_duvizircation);
  connect(_composer.composer, &EnterTextEdit::direct_submit, this,
          &PelloraMainWindow::send_message);
  connect(_composer.attach_button, &QPushButton::clicked, this, &PelloraMainWindow::attach_files);
  connect(_composer.stop_button, &QPushButton::clicked, this, &PelloraMainWindow::stop_stream);
  connect(_composer.send_button, &QPushButton::clicked, this, &PelloraMainWindow::send_message);
  connect(_composer.clarify_button, &QPushButton::clicked, this,
          &PelloraMainWindow::start_duvizircation);
  connect(_conversation.scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          &PelloraMainWindow::_keep_bottom_distance);
  connect(_conversation.scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this](int value) {
            // Remembers the place as a distance from the end: a value of 1700 with a maximum of
            // 2000 gives 300. If cards above then grow and the maximum becomes 2400, the same
            // distance points to 2100, where the old value would show other text. Moves made by
            // the window itself are left out, as they would overwrite the reader's place.
            if (!_conversation.adjusting_scroll)
              _conversation.bottom_distance =
                  _conversation.scroll->verticalScrollBar()->maximum() - value;
          });

  // The host also changes width without the window resizing (the chat page coming into view).
  _composer.composer_frame->installEventFilter(this);
  // Deferred because the frame has no real width while the page is still being built.
  QTimer::singleShot(0, this, &PelloraMainWindow::_update_composer_width);
  return _conversation.chat_page;
}

// --- layout ---

void PelloraMainWindow::_update_composer_width() {
  // Allows a call before the chat page has been built, when these pointers are still null.
  if (!_composer.composer_column || !_composer.composer_frame || !_composer.composer_host_layout)
    return;
  const QMargins margins = _composer.composer_host_layout->contentsMargins();
  // The composer takes 60 percent of the width inside the margins, but at least 360. A frame 970
  // wide leaves 922 after two margins of 24, so the column gets 553; a frame 600 wide would give
  // 331 and is raised to 360. A frame without any width ends up at 360 too.
  const int usable = std::max(1, _composer.composer_frame->contentsRect().width()) -
                     margins.left() - margins.right();
  _composer.composer_column->setFixedWidth(std::max(360, static_cast<int>(0.6 * usable)));
}

// The width is adjusted on the next turn of the event loop, when the layouts have passed the
// window's new size down to the composer frame.
void PelloraMainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  QTimer::singleShot(0, this, &PelloraMainWindow::_update_composer_width);
}

// Serves two watched objects: the composer frame, whose resizes are noted and passed on, and the
// chat list's viewport, whose mouse events are stopped. Everything else goes to the base class.
bool PelloraMainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _composer.composer_frame && event->type() == QEvent::Resize) {
    // A filter sees the event before the frame has handled it, so the measuring waits until the
    // frame's own layout is done.
    QTimer::singleShot(0, this, &PelloraMainWindow::_update_composer_width);
  }
  // Each row handles its own clicks (_select_chat_from_row); a press it passes on must not
  // move the list's selection a second time.
  if (_sidebar.chat_list && watched == _sidebar.chat_list->viewport()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
        // Returning true ends the event here. Wheel events are not among these cases, so the list
        // still scrolls.
        return true;
      default:
        break;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// --- theme ---

void PelloraMainWindow::_apply_theme() {
  // Looked up again from the settings map, so this method can be run after the theme setting has
  // changed as well as at the start.
  theme = palette_for_theme(settings.value("theme"));
  qApp->setStyleSheet(stylesheet(theme));
  // A widget's own sheet takes precedence over the application's, so these rules win inside this
  // window while the sheet above serves the rest of the application.
  setStyleSheet(contrast_sheet(theme));
  style_combo_boxes(this, theme);
  // One pointer stands for all the pages and the toggle, because _build_right_column() creates
  // them together.
  if (_conversation.chat_page) {
    // Scoped to the page itself: a bare "background:" in a widget's own sheet beats the
    // application sheet for every child, which wiped the fills of "Clarify", "Start your first
    // chat" and the composer bubble (white text on white in the light theme).
    const QString background =
        QStringLiteral("*[pelloraPage=\"true\"]{background:%1;}").arg(theme["bg"]);
    for (QWidget* page :
         {_conversation.scroll_content, _conversation.scroll->viewport(), _conversation.chat_page,
          _conversation.empty_page, _conversation.new_chat_placeholder}) {
      // Set before the sheet, because a selector on a dynamic property is matched when the sheet
      // is applied and does not notice a later change of the property.
      page->setProperty("pelloraPage", true);
      page->setStyleSheet(background);
    }
    // The toggle's colours are written into its own sheet, so a new palette reaches it only by
    // writing that sheet again.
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

// Derives text and colours from the checked state and the current palette, so it has to run after
// a change of either. The text names the state as well, which keeps it readable without the
// colours.
void PelloraMainWindow::_update_web_toggle_visual() {
  if (!_top_bar.web_toggle) return;
  const bool on = _top_bar.web_toggle->isChecked();
  _top_bar.web_toggle->setText(on ? "Web search: ON" : "Web search: OFF");
  const QString background = on ? theme["accent_soft"] : theme["panel_alt"];
  const QString text = on ? accent_on_soft(theme) : theme["muted"];
  const QString border = on ? theme["accent"] : theme["border"];
  _top_bar.web_toggle->setStyleSheet(
      QStringLiteral("QPushButton#WebToggle{background:%1;color:%2;border:1px solid %3;"
                     "border-radius:9px;font-weight:700;}")
          .arg(background, text, border));
}

// --- model list and per-chat controls ---

void PelloraMainWindow::_select_combo_value(QComboBox* combo, const QString& value) {
  // findData() gives -1 for an unknown value. The first item is chosen then, or no item at all
  // when the box is empty.
  const int index = combo->findData(value);
  combo->setCurrentIndex(index >= 0 ? index : (combo->count() > 0 ? 0 : -1));
}

// Refills the box from `models` while keeping the user's choice, which is remembered by id because
// clear() discards it. On the first run nothing is selected yet, so the default model is used. A
// remembered id that the new list lacks selects the first entry, not the default.
void PelloraMainWindow::_populate_models() {
  const QString remembered =
      _top_bar.model_combo->currentIndex() >= 0 ? _selected_model() : QString();
  // Clearing and refilling change the current index, which would make _model_changed() write
  // passing values to the open chat. The blocker holds until the method returns and so covers the
  // final selection too.
  const QSignalBlocker blocker(_top_bar.model_combo);
  _top_bar.model_combo->clear();
  for (const ModelDescriptor& model : models) {
    _top_bar.model_combo->addItem(model.label, model.id);
    // A description comes from the backend: shown as written, never as markup.
    _top_bar.model_combo->setItemData(_top_bar.model_combo->count() - 1,
                                      plain_tooltip(model.description), Qt::ToolTipRole);
  }
  const QString wanted =
      !remembered.isEmpty() ? remembered : settings.value("default_model", FALLBACK_MODEL);
  _select_combo_value(_top_bar.model_combo, wanted);
}

// Without a box or a selected item this returns an empty string, which _ensure_chat() takes as the
// sign to use the settings instead.
QString PelloraMainWindow::_selected_model() const {
  return _top_bar.model_combo ? _top_bar.model_combo->currentData().toString() : QString();
}

QString PelloraMainWindow::_selected_response_length() const {
  return _top_bar.length_combo ? _top_bar.length_combo->currentData().toString() : QString();
}

// Stores the new choice with the open chat. Without one nothing is written: the choice stays in
// the box, and _ensure_chat() reads it when it creates a chat.
void PelloraMainWindow::_model_changed() {
  if (!current_chat_id) return;
  db->update_chat(*current_chat_id, {{"model", _selected_model()}});
  _refresh_open_chat_row();
}

void PelloraMainWindow::_response_length_changed() {
  if (!current_chat_id) return;
  db->update_chat(*current_chat_id, {{"response_length", _selected_response_length()}});
  _refresh_open_chat_row();
}

void PelloraMainWindow::_web_search_changed() {
  // Comes before the check for an open chat, since the toggle must show its new state even when
  // there is nothing to store.
  _update_web_toggle_visual();
  if (!current_chat_id) return;
  db->update_chat(*current_chat_id, {{"web_search", _top_bar.web_toggle->isChecked()}});
  _refresh_open_chat_row();
}

// --- credits ---

void PelloraMainWindow::_refresh_credit_label() {
  // Reads the row afresh so the badge shows the stored balance rather than a figure kept in
  // memory. If the row is gone, `user` becomes empty and the badge shows the amount for 0.
  user = db->user(user_id);
  show_value(_top_bar.credit_label, format_credits(user ? user->credits : 0.0) + " Credits");
}

void PelloraMainWindow::_deduct_credits(double amount) {
  // Zero and negative amounts end here as well, so a negative cost cannot turn into a credit
  // through the sign change below.
  if (!(amount > 0)) return;  // also refuses NaN
  db->update_credits(user_id, -amount);
  _refresh_credit_label();
}

// --- backend check ---

QString PelloraMainWindow::_backend_url(QStringView path) const {
  // The member hides the free function of the same name, so the namespace has to be written out.
  // The address is read from the settings for each call, which lets a changed setting apply from
  // the next request on.
  return client::_backend_url(settings.value("backend_url"), path);
}

HeaderMap PelloraMainWindow::_headers() const {
  return client::_headers(settings.value("backend_token"));
}

// Sends one background GET request and passes a successful answer to the given member function.
// Both steps of the check, /health and /models, go through here.
void PelloraMainWindow::_start_backend_check(
    QStringView path, void (PelloraMainWindow::*answered)(const QJsonObject&)) {
  auto* worker = new JsonRequestThread("GET", _backend_url(path), _headers(), std::nullopt,
                                       BACKEND_CHECK_TIMEOUT_SECONDS, this);
  // The window lives in the GUI thread, so this connection runs the slot there and it may touch
  // widgets. Both connections are made before start(), so even an immediate answer finds them in
  // place.
  connect(worker, &JsonRequestThread::succeeded, this, answered);
  // A failed check is silent: the built-in list stays and errors show when a request is made.
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

// First step of a chain: _health_answered() asks for the models only if the backend reports a
// configured key, and _models_answered() then replaces the list.
void PelloraMainWindow::test_backend() {
  _start_backend_check(u"/health", &PelloraMainWindow::_health_answered);
}

void PelloraMainWindow::_health_answered(const QJsonObject& body) {
  // A missing field, or one that is not a boolean, reads as false and ends the chain with the
  // current model list untouched.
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
    // An id or label that is absent or not a string reads as empty, and the entry is skipped; a
    // missing description is accepted. Of three entries with one lacking its label, two are
    // offered.
    if (id.isEmpty() || label.isEmpty()) continue;
    offered.append({id, label, model.value("description").toString()});
  }
  // A list without one usable entry would leave nothing to choose: keep the current one.
  if (offered.isEmpty()) return;
  models = offered;
  _populate_models();
  if (!current_chat_id) return;
  // Selects the open chat's own model again, as the previous list may not have contained it and
  // the box may have been showing another entry.
  if (const auto chat = db->chat(*current_chat_id)) {
    // The blocker inside _populate_models() ended with that call, so a second one is needed. If
    // the chat's model is not offered, the box shows the first entry while the chat's record keeps
    // its model.
    const QSignalBlocker blocker(_top_bar.model_combo);
    _select_combo_value(_top_bar.model_combo, chat->model);
  }
}

// --- drafts and titles ---

QString PelloraMainWindow::_ensure_chat() {
  // Gives callers a chat id in either case: the open chat's, or that of a chat created now from
  // the controls in the top bar.
  if (current_chat_id) return *current_chat_id;
  // Falls back in steps: the box, then the setting, then the built-in constant. The length below
  // follows the same steps, so a new chat is not given an empty value while the constants are
  // filled.
  QString model = _selected_model();
  if (model.isEmpty()) model = settings.value("default_model");
  if (model.isEmpty()) model = FALLBACK_MODEL;
  QString length = _selected_response_length();
  if (length.isEmpty()) length = settings.value("default_response_length");
  if (length.isEmpty()) length = FALLBACK_RESPONSE_LENGTH;
  current_chat_id = db->create_chat(user_id, model, _top_bar.web_toggle->isChecked(), length);
  // A chat begun here is the open one too: the next start reopens it.
  _remember_open_chat(*current_chat_id);
  _refresh_chat_row(*current_chat_id);
  _conversation.content_stack->setCurrentWidget(_conversation.chat_page);
  return *current_chat_id;
}

void PelloraMainWindow::_maybe_title_chat(const QString& text) {
  if (!current_chat_id) return;
  const auto chat = db->chat(*current_chat_id);
  // Limits automatic titles to chats that still carry the initial one, so a title given earlier,
  // by hand or by this method, is not overwritten.
  if (!chat || chat->title != NEW_CHAT_TITLE) return;
  QString title = auto_chat_title(text);
  // If no title can be made from the text, the initial one stays, which lets a later call try
  // again with another text.
  if (title.isEmpty()) title = NEW_CHAT_TITLE;
  db->update_chat(*current_chat_id, {{"title", title}});
  show_value(_top_bar.chat_title, title);
  _refresh_chat_row(*current_chat_id);
}

// --- busy state and closing ---

void PelloraMainWindow::_set_busy(bool value, bool show_stop) {
  // Set first, because the steps below can lead to code that reads it, as _apply_theme() does.
  busy = value;
  // A button that is disabled or hidden while it has the keyboard would pass it on to whatever
  // comes next; it goes back to the composer instead, and stays there when the answer ends.
  if ((value && (_composer.send_button->hasFocus() || _composer.clarify_button->hasFocus())) ||
      (!value && _composer.stop_button->hasFocus())) {
    _composer.composer->setFocus(Qt::OtherFocusReason);
  }
  _composer.send_button->setEnabled(!value);
  _composer.clarify_button->setEnabled(!value);
  // An exchange started with show_stop false keeps the button hidden although the window is busy.
  _composer.stop_button->setVisible(value && show_stop);
  if (!value && _reload_when_idle) {
    // Cleared before the redraw, so a theme change made during an exchange leads to one redraw and
    // not to another at the next idle moment.
    _reload_when_idle = false;
    _redraw_in_theme();
  }
  _sync_session_controls();
  // Kept last, because a waiting prompt may start a new answer and make the window busy again; the
  // steps above would then overwrite that new state with the idle one.
  if (!value) _answer_waiting_prompt();
}

void PelloraMainWindow::closeEvent(QCloseEvent* event) {
  // Gives a running stream a limited time to stop, so that its text is handled before the window
  // goes. Without a running stream the window closes at once.
  if (StreamRequestThread* stream = _stream.current_stream.data(); stream && stream->isRunning()) {
    stream->stop();
    // Blocks the GUI thread for at most this time, so signals the worker sends meanwhile stay
    // queued until they are delivered below. The result is false when the time ran out.
    const bool ended = stream->wait(CLOSE_STREAM_WAIT_MS);
    // The event loop may end with this window: what the stream sent (its pieces, its stop
    // result) is handled now, so the text received so far is kept as Stop keeps it.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // Applies when the worker is still running and the events just delivered have not completed
    // the exchange. The comparison makes sure that the stream being completed is the one that was
    // stopped.
    if (!ended && busy && _stream.current_stream == stream) {
      // Cuts the worker off before completing in its place, so a late result cannot complete the
      // same exchange a second time.
      disconnect(stream, nullptr, this, nullptr);
      _stream_completed(stop_result());
    }
  }
  event->accept();
}

}  // namespace pellora::client
