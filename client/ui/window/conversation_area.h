#pragma once
// The content pages and the scrollable conversation: the widgets, and where the view rests
// while a chat's deferred cards are built around it.
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QPushButton;
class QWidget;

namespace pellora::client {

struct ConversationArea {
  QStackedWidget* content_stack = nullptr;
  QWidget* empty_page = nullptr;
  QPushButton* start_first_chat_button = nullptr;
  QWidget* chat_page = nullptr;
  QStackedWidget* chat_body_stack = nullptr;
  QWidget* new_chat_placeholder = nullptr;
  QScrollArea* scroll = nullptr;
  QWidget* scroll_content = nullptr;
  QVBoxLayout* messages_layout = nullptr;

  // The scroll position's distance from the bottom, kept while cards change height.
  int bottom_distance = 0;
  // Set while the window itself moves the scroll bar, so the move is not taken as the reader's.
  bool adjusting_scroll = false;
  // A chat just opened: its view rests at the bottom.
  bool anchor_to_bottom = false;
  // Building the cards near the view is already queued.
  bool realize_scheduled = false;
  // Bottom scrolls asked for and not yet run.
  int bottom_scrolls_queued = 0;
};

}  // namespace pellora::client
