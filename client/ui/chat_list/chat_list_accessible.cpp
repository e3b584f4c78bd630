#include "client/ui/chat_list/chat_list_accessible.h"

#include <QAccessibleWidget>
#include <QPushButton>

#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/chat_list/chat_list_view.h"

namespace pellora::client {

namespace {

constexpr char CHAT_LIST_PROPERTY[] = "pelloraChatList";

// The entries are the rows that have their widgets (those in and near the view), top to bottom.
ChatListRow* row_at(const ChatListView* list, int index) {
  const auto made = list->made_rows();
  if (index < 0 || std::size_t(index) >= made.size()) return nullptr;
  return made[std::size_t(index)].second;
}

ChatListView* list_of(const ChatListRow* row) {
  for (QWidget* up = row->parentWidget(); up; up = up->parentWidget()) {
    if (auto* list = qobject_cast<ChatListView*>(up)) {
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
  explicit ChatListInterface(ChatListView* list) : QAccessibleWidget(list, QAccessible::List) {}

  ChatListView* list() const { return static_cast<ChatListView*>(widget()); }

  int childCount() const override { return int(list()->made_rows().size()); }

  QAccessibleInterface* child(int index) const override;

  int indexOfChild(const QAccessibleInterface* child) const override {
    const auto made = list()->made_rows();
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (child && child->object() == made[i].second) return int(i);
    }
    return -1;
  }

  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i) {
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
    if (ChatListView* list = list_of(row())) return QAccessible::queryAccessibleInterface(list);
    return QAccessibleWidget::parent();
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = row()->is_selected();
    if (ChatListView* list = list_of(row())) {
      state.focused = list->hasFocus() && list->currentRow() >= 0 &&
                      list->row_widget(list->currentRow()) == row();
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
  if (auto* list = qobject_cast<ChatListView*>(object);
      list && list->property(CHAT_LIST_PROPERTY).toBool()) {
    return new ChatListInterface(list);
  }
  return nullptr;
}

}  // namespace

void make_chat_list_accessible(ChatListView* list) {
  install_factory();
  list->setProperty(CHAT_LIST_PROPERTY, true);
  drop_stale_interface<ChatListInterface>(list);
}

}  // namespace pellora::client
