// The main window's keyboard: Ctrl+N for a new chat, Ctrl+F for the search field, Escape to
// stop a running answer, and the chat list's own keys (Up/Down/Home/End move, Enter opens,
// the Menu key or Shift+F10 shows the chat's options). The shortcuts also go into the tooltips
// of the buttons they stand for.
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <functional>
#include <utility>

#include "client/core/request_workers.h"
#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/chat_list/chat_list_view.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

namespace {

// Moving through the list only marks a row; Enter opens it, so a keyboard user can pass
// chats without loading each one (or being refused each one while an answer runs).
class ChatListKeys : public QObject {
 public:
  // `open` opens a chat's row, `show_menu` shows its options at a point.
  ChatListKeys(ChatListView* list, std::function<void(const QString&)> open,
               std::function<void(const QString&, const QPoint&)> show_menu)
      : QObject(list), _list(list), _open(std::move(open)), _show_menu_at(std::move(show_menu)) {}

 protected:
  // Focus events also come while the window is being destroyed (its list loses the focus
  // then): they touch only the list, never the window.
  bool eventFilter(QObject* watched, QEvent* event) override {
    ChatListView* list = _list;
    if (watched != list) return false;
    switch (event->type()) {
      case QEvent::FocusIn:
        _mark(list->currentRow());
        return false;
      case QEvent::FocusOut:
        _mark(-1);
        return false;
      case QEvent::KeyPress:
        return _key(*static_cast<QKeyEvent*>(event));
      default:
        return false;
    }
  }

 private:
  bool _key(const QKeyEvent& key) {
    ChatListView* list = _list;
    const int count = list->count();
    const int current = list->currentRow();
    const bool plain = key.modifiers() == Qt::NoModifier || key.modifiers() == Qt::KeypadModifier;
    int target = -2;
    switch (key.key()) {
      case Qt::Key_Down:
        target = current < 0 ? 0 : std::min(current + 1, count - 1);
        break;
      case Qt::Key_Up:
        target = current < 0 ? count - 1 : std::max(current - 1, 0);
        break;
      case Qt::Key_Home:
        target = 0;
        break;
      case Qt::Key_End:
        target = count - 1;
        break;
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space:
        if (!plain) return false;
        if (list->currentRow() >= 0) {
          _open(list->current_chat_id());
          _mark(list->currentRow());
        }
        return true;
      case Qt::Key_Menu:
        _show_menu();
        return true;
      case Qt::Key_F10:
        if (key.modifiers() != Qt::ShiftModifier) return false;
        _show_menu();
        return true;
      default:
        return false;
    }
    if (!plain) return false;
    if (count > 0 && target >= 0) {
      list->selectionModel()->setCurrentIndex(list->model()->index(target, 0),
                                              QItemSelectionModel::NoUpdate);
      list->scrollTo(list->model()->index(target, 0));
      _mark(target);
    }
    return true;
  }

  void _show_menu() {
    ChatListView* list = _list;
    if (list->currentRow() < 0) return;
    list->scrollTo(list->model()->index(list->currentRow(), 0));
    ChatListRow* row = list->row_widget(list->currentRow());
    if (!row) return;
    QPushButton* button = row->menu_button();
    _show_menu_at(row->chat_id(), button->mapToGlobal(QPoint(0, button->height() + 2)));
  }

  // The marked row gets an accent ring; every other row loses it.
  void _mark(int marked) { _list->set_ring_row(marked); }

  ChatListView* _list;
  std::function<void(const QString&)> _open;
  std::function<void(const QString&, const QPoint&)> _show_menu_at;
};

}  // namespace

void PelloraMainWindow::_install_keys() {
  auto* new_chat = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
  connect(new_chat, &QShortcut::activated, this, &PelloraMainWindow::new_chat);

  auto* find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
  connect(find, &QShortcut::activated, this, [box = _sidebar.search_box] {
    box->setFocus(Qt::ShortcutFocusReason);
    box->selectAll();
  });

  auto* stop = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(stop, &QShortcut::activated, this, [this, box = _sidebar.search_box] {
    // In a filled search field, Escape clears the search first.
    if (box->hasFocus() && !box->text().isEmpty()) return box->clear();
    if (_stream.current_stream) stop_stream();
  });

  _sidebar.chat_list->installEventFilter(new ChatListKeys(
      _sidebar.chat_list, [this](const QString& chat_id) { _select_chat_from_row(chat_id); },
      [this](const QString& chat_id, const QPoint& at) { _show_chat_menu(chat_id, at); }));

  _sidebar.new_chat_button->setToolTip("New chat (Ctrl+N)");
  _sidebar.search_box->setToolTip("Search chats (Ctrl+F)");
  _composer.stop_button->setToolTip("Stop the answer (Escape)");
}

}  // namespace pellora::client
