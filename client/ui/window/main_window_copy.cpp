// Copying from the conversation with the keyboard: the latest answer, as its card's "Copy".
#include <QKeySequence>
#include <QLayoutItem>
#include <QShortcut>
#include <QVBoxLayout>

#include "client/ui/cards/message_widget.h"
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
    auto* card = qobject_cast<MessageWidget*>(_conversation.messages_layout->itemAt(i)->widget());
    // Stored answers only: not the live one, a "Thinking" card or an error.
    if (card && card->role() == QLatin1String("assistant") && !card->message_id().isEmpty() &&
        !card->is_error()) {
      card->copy_to_clipboard();
      return true;
    }
  }
  return false;
}

}  // namespace pellora::client
