// What a screen reader hears for a chat row.
#include <QLabel>
#include <QPushButton>

#include "client/ui/access/accessible_names.h"
#include "client/ui/chat_list/chat_list_row.h"

namespace pellora::client {

void name_chat_row(ChatListRow& row) {
  const QString name = chat_row_accessible_name(row.full_title(), row.pinned());
  set_accessible(&row, name, "Chat");
  set_accessible(row.title_label(), name);
  set_accessible(row.menu_button(), "Options for " + name, "Rename, pin or delete this chat");
  enter_presses(row.menu_button());
  // The list is one Tab stop: the options are Shift+F10 (or the Menu key) on the marked row,
  // and the button stays in the tree for a screen reader to press.
  row.menu_button()->setFocusPolicy(Qt::NoFocus);
}

}  // namespace pellora::client
