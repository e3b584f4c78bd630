#pragma once
// The sidebar's widgets: the "New chat" button, the search box, the chat list and the account
// row with the settings button, and the search field's message search. Built and owned (through their Qt parents) by the main window.
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pellora::client {

class ChatListView;
class ChatSearch;

struct SidebarWidgets {
  QFrame* sidebar = nullptr;
  QPushButton* new_chat_button = nullptr;
  QLineEdit* search_box = nullptr;
  ChatListView* chat_list = nullptr;
  ChatSearch* chat_search = nullptr;  // the search field's message search
  QLabel* account_label = nullptr;
  QPushButton* settings_button = nullptr;
};

}  // namespace pellora::client
