// Redrawing the open chat in a new theme. The stored cards are built again from the store in
// the new colours; the cards no row can rebuild (an error card with its Retry, a finished live
// card such as "(No text was returned.)", the cards of a duvizircation session) stay the same
// widgets, recoloured, each below the stored card it followed. So a theme change never takes
// away what an exchange showed, never closes the session, and keeps what was typed into its
// cards.
#include <QLayoutItem>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <vector>

#include "client/ui/cards/message_widget.h"
#include "client/ui/cards/unsaved_note.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {
namespace {

bool is_stored_card(QWidget* widget) {
  const auto* card = qobject_cast<MessageWidget*>(widget);
  return card != nullptr && !card->message_id().isEmpty();
}

}  // namespace

void PelloraMainWindow::_redraw_in_theme() {
  if (!current_chat_id) return;
  qint64 stored = 0;
  try {
    if (!db->chat(*current_chat_id)) return;
    stored = db->message_count(*current_chat_id);
  } catch (const StoreError& error) {
    // The cards on screen stay as they are, in the old colours.
    show_warning(this, "Pellora", error.message());
    return;
  }

  struct Kept {
    QWidget* card;
    QString below;  // the id of the stored card above it; empty when it came first
  };
  std::vector<Kept> kept;
  QString above;
  while (_conversation.messages_layout->count() > 1) {
    QLayoutItem* item = _conversation.messages_layout->takeAt(0);
    QWidget* widget = item->widget();
    delete item;
    if (widget == nullptr) continue;
    if (widget == _pages.top_spacer || widget == _pages.bottom_spacer) {
      widget->hide();
      widget->deleteLater();
    } else if (is_stored_card(widget)) {
      above = qobject_cast<MessageWidget*>(widget)->message_id();
      widget->hide();
      widget->deleteLater();
    } else {
      kept.push_back({widget, above});
    }
  }

  const bool nothing = stored == 0 && kept.empty();
  _pages.reset();
  try {
    _show_saved_messages(*current_chat_id);
  } catch (const StoreError& error) {
    show_warning(this, "Pellora", error.message());
  }
  // A long chat comes back at its newest page; what followed its cards follows that page.
  const int first =
      _pages.active ? _conversation.messages_layout->indexOf(_pages.bottom_spacer) + 1 : 0;
  for (const Kept& entry : kept) {
    const int end = _conversation.messages_layout->count() - 1;  // the trailing stretch
    int at = entry.below.isEmpty() ? first : end;  // a stored card gone meanwhile: the end
    for (int i = first; i < end && !entry.below.isEmpty(); ++i) {
      auto* card = qobject_cast<MessageWidget*>(_conversation.messages_layout->itemAt(i)->widget());
      if (card != nullptr && card->message_id() == entry.below) {
        at = i + 1;
        break;
      }
    }
    // Below the cards already put back under the same stored card, in their old order.
    while (at < end && !is_stored_card(_conversation.messages_layout->itemAt(at)->widget())) ++at;
    _conversation.messages_layout->insertWidget(at, entry.card);
    if (auto* card = qobject_cast<MessageWidget*>(entry.card)) {
      card->set_theme(theme);
      for (auto* note : card->findChildren<UnsavedNote*>()) note->set_theme(theme);
    } else if (auto* question = qobject_cast<ClarifyQuestionWidget*>(entry.card)) {
      question->set_theme(theme);
    }
  }
  _conversation.chat_body_stack->setCurrentWidget(
      nothing ? _conversation.new_chat_placeholder : static_cast<QWidget*>(_conversation.scroll));
  _scroll_bottom();
}

}  // namespace pellora::client
