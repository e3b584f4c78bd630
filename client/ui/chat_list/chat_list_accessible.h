#pragma once
// The chat list as a screen reader sees it: a list whose entries are the chat rows themselves,
// each named by its title and holding its options button, so the "⋯" buttons are in the tree.
// (A plain list view would list its items only, and leave the row widgets out.) Only rows in
// and near the view have widgets: the entries are those, and follow the view as it scrolls.


namespace pellora::client {

class ChatListView;

// Marks `list` as a chat list and makes sure the accessibility factory for it is installed.
void make_chat_list_accessible(ChatListView* list);

}  // namespace pellora::client
