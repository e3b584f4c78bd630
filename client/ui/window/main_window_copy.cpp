// Copying from the conversation with the keyboard: the latest answer, as its card's "Copy".
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLayoutItem>
#include <QShortcut>
#include <QVBoxLayout>

#include "client/core/markdown_text.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

void PelloraMainWindow::_install_copy_shortcut() {
  auto* shortcut =
      new QShortcut(QKeySequence(QString::fromLatin1(COPY_LAST_ANSWER_SHORTCUT)), this);
  shortcut->setContext(Qt::WindowShortcut);
  connect(shortcut, &QShortcut::activated, this, &PelloraMainWindow::copy_last_answer);
}

bool PelloraMainWindow::copy_last_answer() {
  for (int i = _conversation.messages_layout->count() - 1; i >= 0; --i) {
    QWidget* widget = _conversation.messages_layout->itemAt(i)->widget();
    // Past a spacer of a long chat the newer answers are not shown: the store has them.
    if ((widget == _pages.bottom_spacer && _pages.below > 0) ||
        (widget == _pages.top_spacer && _pages.above > 0)) {
      return _copy_last_stored_answer();
    }
    auto* card = qobject_cast<MessageWidget*>(widget);
    // Stored answers only: not the live one, a "Thinking" card or an error.
    if (card && card->role() == QLatin1String("assistant") && !card->message_id().isEmpty() &&
        !card->is_error()) {
      card->copy_to_clipboard();
      return true;
    }
  }
  return false;
}

bool PelloraMainWindow::_copy_last_stored_answer() {
  if (!current_chat_id) return false;
  std::optional<qint64> before;
  try {
    while (true) {
      const std::vector<MessageRow> rows = db->messages_before(*current_chat_id, before, 50);
      if (rows.empty()) return false;
      for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (row->role != QLatin1String("assistant")) continue;
        QGuiApplication::clipboard()->setText(
            card_copy_text(row->role, row->content, row->sources));
        return true;
      }
      before = rows.front().sequence;
    }
  } catch (const StoreError& error) {
    show_warning(this, "Pellora", error.message());
    return false;
  }
}

}  // namespace pellora::client
