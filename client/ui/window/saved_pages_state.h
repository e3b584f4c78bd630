#pragma once
// A long chat shown a page at a time: only the stored cards near the view exist, between two
// spacers that stand in for the messages above and below them at an estimated height each.
// Messages stored after the chat opened follow the lower spacer (with the session's and the
// live answer's cards) and always stay.
#include <QString>

class QWidget;

namespace pellora::client {

// Each stored card carries its message's sequence under this property, so the pages next to
// the shown ones can be read.
inline constexpr char PAGED_SEQUENCE_PROPERTY[] = "pellora_sequence";

struct SavedPagesState {
  // On for the open chat while it is shown in pages; off for a chat shown whole.
  bool active = false;
  QString chat_id;
  // The stored messages not shown above the first paged card and below the last one.
  qint64 above = 0;
  qint64 below = 0;
  // The sequences of the first and last paged cards.
  qint64 first_sequence = 0;
  qint64 last_sequence = 0;
  // The newest sequence when the chat opened; later messages are not paged.
  qint64 end_sequence = 0;
  // The height that stands in for one message not shown.
  int row_height = 1;
  // Layout items 0 and paged + 1 of the message list; owned by the list.
  QWidget* top_spacer = nullptr;
  QWidget* bottom_spacer = nullptr;
  // How many paged cards lie between the spacers.
  int paged = 0;

  qint64 total() const { return above + paged + below; }
  void reset() { *this = SavedPagesState(); }
};

}  // namespace pellora::client
