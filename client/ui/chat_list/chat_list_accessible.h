#pragma once
// The chat list as a screen reader sees it: a list whose entries are the chat rows themselves,
// each named by its title and holding its options button, so the "⋯" buttons are in the tree.
// (A plain list view would list its items only, and leave the row widgets out.)

class QListWidget;

namespace pellora::client {

// Marks `list` as a chat list and makes sure the accessibility factory for it is installed.
void make_chat_list_accessible(QListWidget* list);

}  // namespace pellora::client
