#include "client/ui/chat_list/chat_list_accessible.h"

#include <QAccessibleWidget>
#include <QListWidget>
#include <QPushButton>

#include "client/ui/chat_list/chat_list_row.h"

namespace pellora::client {

namespace {

constexpr char CHAT_LIST_PROPERTY[] = "pelloraChatList";

ChatListRow* row_at(const QListWidget* list, int index) {
  if (index < 0 || index >= list->count()) return nullptr;
  return qobject_cast<ChatListRow*>(list->itemWidget(list->item(index)));
}

QListWidget* list_of(const ChatListRow* row) {
  for (QWidget* up = row->parentWidget(); up; up = up->parentWidget()) {
    if (auto* list = qobject_cast<QListWidget*>(up)) {
      return list->property(CHAT_LIST_PROPERTY).toBool() ? list : nullptr;
    }
  }
  return nullptr;
}

QAccessibleInterface* chat_list_factory(const QString& class_name, QObject* object);

// Qt keeps the first interface it made for an object. One made before the object was marked
// (an event from a base class's constructor while a screen reader runs) is a plain widget's and
// would hide the rows' buttons for the object's whole life: it is dropped, and the next query
// makes ours.
template <typename Wanted>
void drop_stale_interface(QObject* object) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
  if (iface && !dynamic_cast<Wanted*>(iface)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
  }
}

class ChatRowInterface;

class ChatListInterface : public QAccessibleWidget {
 public:
  explicit ChatListInterface(QListWidget* list) : QAccessibleWidget(list, QAccessible::List) {}

  QListWidget* list() const { return static_cast<QListWidget*>(widget()); }

  int childCount() const override { return list()->count(); }

  QAccessibleInterface* child(int index) const override;

  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0; i < list()->count(); ++i) {
      if (child && child->object() == row_at(list(), i)) return i;
    }
    return -1;
  }

  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < list()->count(); ++i) {
      QAccessibleInterface* row = child(i);
      if (row && row->rect().contains(x, y)) return row;
    }
    return nullptr;
  }
};

class ChatRowInterface : public QAccessibleWidget {
 public:
  explicit ChatRowInterface(ChatListRow* row) : QAccessibleWidget(row, QAccessible::ListItem) {}

  ChatListRow* row() const { return static_cast<ChatListRow*>(widget()); }

  QAccessibleInterface* parent() const override {
    if (QListWidget* list = list_of(row())) return QAccessible::queryAccessibleInterface(list);
    return QAccessibleWidget::parent();
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = row()->is_selected();
    if (QListWidget* list = list_of(row())) {
      const QListWidgetItem* current = list->currentItem();
      state.focused = list->hasFocus() && current && list->itemWidget(list->currentItem()) == row();
      state.focusable = true;
    }
    return state;
  }

  // The row's options, for a reader that acts on the row rather than on its "⋯" button.
  QStringList actionNames() const override {
    return QAccessibleWidget::actionNames() << QAccessibleActionInterface::showMenuAction();
  }

  QString localizedActionName(const QString& action) const override {
    if (action == QAccessibleActionInterface::showMenuAction()) return QStringLiteral("Options");
    return QAccessibleWidget::localizedActionName(action);
  }

  QString localizedActionDescription(const QString& action) const override {
    if (action == QAccessibleActionInterface::showMenuAction()) {
      return QStringLiteral("Rename, pin or delete this chat");
    }
    return QAccessibleWidget::localizedActionDescription(action);
  }

  void doAction(const QString& action) override {
    if (action == QAccessibleActionInterface::showMenuAction()) {
      // Queued: the menu runs its own loop, and the reader's call must be answered first.
      if (QPushButton* button = row()->menu_button()) {
        QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
      }
      return;
    }
    QAccessibleWidget::doAction(action);
  }
};

QAccessibleInterface* ChatListInterface::child(int index) const {
  ChatListRow* row = row_at(list(), index);
  if (!row) return nullptr;
  drop_stale_interface<ChatRowInterface>(row);
  return QAccessible::queryAccessibleInterface(row);
}

void install_factory() {
  static const bool installed = [] {
    QAccessible::installFactory(chat_list_factory);
    return true;
  }();
  (void)installed;
}

QAccessibleInterface* chat_list_factory(const QString& class_name, QObject* object) {
  Q_UNUSED(class_name);
  if (auto* row = qobject_cast<ChatListRow*>(object)) return new ChatRowInterface(row);
  if (auto* list = qobject_cast<QListWidget*>(object);
      list && list->property(CHAT_LIST_PROPERTY).toBool()) {
    return new ChatListInterface(list);
  }
  return nullptr;
}

}  // namespace

void make_chat_list_accessible(QListWidget* list) {
  install_factory();
  list->setProperty(CHAT_LIST_PROPERTY, true);
  drop_stale_interface<ChatListInterface>(list);
}

}  // namespace pellora::client
