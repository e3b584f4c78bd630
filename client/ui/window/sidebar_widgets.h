#pragma once
// The sidebar's widgets: the "New chat" button, the search box, the chat list and the account
// row with the settings button. Built and owned (through their Qt parents) by the main window.
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace pellora::client {

struct SidebarWidgets {
  QFrame* sidebar = nullptr;
  QPushButton* new_chat_button = nullptr;
  QLineEdit* search_box = nullptr;
  QListWidget* chat_list = nullptr;
  QLabel* account_label = nullptr;
  QPushButton* settings_button = nullptr;
};

}  // namespace pellora::client
