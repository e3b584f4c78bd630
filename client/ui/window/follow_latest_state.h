#pragma once
// Following the newest text: the view follows a streaming answer only while the reader is at
// the bottom; scrolling up stops it and shows "Jump to latest". While an ending answer changes
// its cards with the reader scrolled up, the scrolls they ask for keep the reader's place.
namespace pellora::client {

class JumpToLatestButton;

struct FollowLatestState {
  JumpToLatestButton* jump_to_latest_button = nullptr;
  bool following_latest = true;
  // Set while an ending answer changes its cards with the reader scrolled up.
  bool hold_reading_place = false;
  int last_scroll_value = 0;
  int held_scroll_value = 0;  // the reader's place while hold_reading_place
  // Scrolls still to come that keep the reader's place; until then the view is not pinned to
  // the end, even when the live card's removal briefly brings the end up to it.
  int held_scrolls = 0;
};

}  // namespace pellora::client
