#pragma once
// Following the newest text: the view follows a streaming answer only while the reader is at
// the bottom; scrolling up stops it and shows "Jump to latest". While an ending answer changes
// its cards with the reader scrolled up, the scrolls they ask for keep the reader's place.
namespace pellora::client {

class JumpToLatestButton;

class FollowLatestState {
 public:
  // Shown over the conversation while the reader is scrolled up; owned by the scroll area.
  JumpToLatestButton* jump_to_latest_button = nullptr;

  bool following_latest() const { return _following_latest; }
  bool hold_reading_place() const { return _hold_reading_place; }
  int held_scrolls() const { return _held_scrolls; }
  // Scrolls that keep the reader's place are still to come: until then the view is not pinned
  // to the end, even when the live card's removal briefly brings the end up to it.
  bool holding() const { return _held_scrolls > 0; }
  // The reader's place while hold_reading_place.
  int held_scroll_value() const { return _held_scroll_value; }

  // The scroll bar now stands at `value`. False when that is not the reader's move: a held
  // scroll, or the range growing under a following reader before the view catches up.
  bool reader_moved(int value, bool at_bottom, bool from_bar) {
    if (holding()) return false;
    if (from_bar && !at_bottom && _following_latest && value == _last_scroll_value) return false;
    _last_scroll_value = value;
    _following_latest = at_bottom;
    return true;
  }
  // An ending answer changes its cards: a reader who scrolled up keeps the place at `value`.
  void hold_if_reading(int value) {
    if (_following_latest) return;
    _hold_reading_place = true;
    _held_scroll_value = value;
  }
  // A scroll is queued; true when it keeps the reader's place (it then counts as held until
  // release_scroll).
  bool queue_scroll() {
    if (_hold_reading_place) ++_held_scrolls;
    return _hold_reading_place;
  }
  void release_scroll() {
    if (_held_scrolls > 0) --_held_scrolls;
  }
  // The reader moved the view themselves (the wheel, the keys, the scroll bar): no scroll
  // queued before moves them afterwards, neither to the end nor back to a held place.
  void reader_acted() {
    ++_reader_moves;
    _hold_reading_place = false;
    _held_scrolls = 0;
  }
  // Counts the reader's own moves: a queued scroll notes it and runs only if it is unchanged.
  int reader_moves() const { return _reader_moves; }
  // Going to the end is following it again.
  void follow() { _following_latest = true; }
  // Only the scrolls of the ending answer keep the reader's place.
  void stop_holding() { _hold_reading_place = false; }

 private:
  bool _following_latest = true;
  bool _hold_reading_place = false;
  int _last_scroll_value = 0;
  int _held_scroll_value = 0;
  int _held_scrolls = 0;
  int _reader_moves = 0;
};

}  // namespace pellora::client
