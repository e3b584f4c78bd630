#include "client/ui/chat_list/chat_list_accessible.h"

#include <QAccessibleWidget>
#include <QListWidget>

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

class ChatListInterface : public QAccessibleWidget {
 public:
  explicit ChatListInterface(QListWidget* list) : QAccessibleWidget(list, QAccessible::List) {}

  QListWidget* list() const { return static_cast<QListWidget*>(widget()); }

  int childCount() const override { return list()->count(); }

  QAccessibleInterface* child(int index) const override {
    ChatListRow* row = row_at(list(), index);
    return row ? QAccessible::queryAccessibleInterface(row) : nullptr;
  }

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
};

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
  static const bool installed = [] {
    QAccessible::installFactory(chat_list_factory);
    return true;
  }();
  (void)installed;
  list->setProperty(CHAT_LIST_PROPERTY, true);
}

}  // namespace pellora::client
