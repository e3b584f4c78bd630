#include "client/ui/window/window_keys.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>

#include "client/core/request_workers.h"
#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/style/contrast.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

namespace {

// Moving through the list only marks a row; Enter opens it, so a keyboard user can pass
// chats without loading each one (or being refused each one while an answer runs).
class ChatListKeys : public QObject {
 public:
  explicit ChatListKeys(PelloraMainWindow& window)
      : QObject(window.chat_list), _window(window), _list(window.chat_list) {}

 protected:
  // Focus events also come while the window is being destroyed (its list loses the focus
  // then): they touch only the list, never the window.
  bool eventFilter(QObject* watched, QEvent* event) override {
    QListWidget* list = _list;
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
    QListWidget* list = _window.chat_list;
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
        if (QListWidgetItem* item = list->currentItem()) {
          _window._select_chat_from_row(item->data(Qt::UserRole).toString());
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
      list->scrollToItem(list->item(target));
      _mark(target);
    }
    return true;
  }

  void _show_menu() {
    QListWidget* list = _window.chat_list;
    QListWidgetItem* item = list->currentItem();
    if (!item) return;
    auto* row = qobject_cast<ChatListRow*>(list->itemWidget(item));
    if (!row) return;
    QPushButton* button = row->menu_button();
    _window._show_chat_menu(row->chat_id(), button->mapToGlobal(QPoint(0, button->height() + 2)));
  }

  // The marked row gets an accent ring; every other row loses it.
  void _mark(int marked) {
    QListWidget* list = _list;
    const QString ring = QStringLiteral("QFrame#ChatPill{border:2px solid %1;}")
                             .arg(application_palette()["accent"]);
    for (int i = 0; i < list->count(); ++i) {
      auto* row = qobject_cast<ChatListRow*>(list->itemWidget(list->item(i)));
      if (!row) continue;
      const QString wanted = i == marked && list->hasFocus() ? ring : QString();
      if (row->styleSheet() != wanted) row->setStyleSheet(wanted);
    }
  }

  PelloraMainWindow& _window;
  QListWidget* _list;
};

}  // namespace

void install_window_keys(PelloraMainWindow& w) {
  auto* new_chat = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), &w);
  QObject::connect(new_chat, &QShortcut::activated, &w, &PelloraMainWindow::new_chat);

  auto* find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), &w);
  QObject::connect(find, &QShortcut::activated, &w, [window = &w] {
    window->search_box->setFocus(Qt::ShortcutFocusReason);
    window->search_box->selectAll();
  });

  auto* stop = new QShortcut(QKeySequence(Qt::Key_Escape), &w);
  QObject::connect(stop, &QShortcut::activated, &w, [window = &w] {
    if (window->current_stream) window->stop_stream();
  });

  w.chat_list->installEventFilter(new ChatListKeys(w));

  w.new_chat_button->setToolTip("New chat (Ctrl+N)");
  w.search_box->setToolTip("Search chats (Ctrl+F)");
  w.stop_button->setToolTip("Stop the answer (Escape)");
}

}  // namespace pellora::client
