// The chat the window opens on: the account's last open chat (or, when that one is gone, the
// list's first row), so a restart does not greet an account that has chats with "Start your
// first chat".
#include "client/ui/window/main_window.h"

namespace pellora::client {
namespace {

QString last_chat_key(qint64 user_id) {
  return QStringLiteral("user:%1:last_chat").arg(user_id);
}

}  // namespace

void PelloraMainWindow::_remember_open_chat(const QString& chat_id) {
  try {
    db->set_setting(last_chat_key(user_id), chat_id);
  } catch (const StoreError&) {
    // Only the next start's choice is lost; the chat opens all the same.
  }
}

void PelloraMainWindow::_reopen_last_chat() {
  try {
    const QString chosen = db->setting(last_chat_key(user_id));
    if (chosen.isEmpty()) return;
    QString opening = chosen;
    const auto chat = db->chat(chosen);
    // A chat deleted since, or one of another account, is not reopened: the list's first row
    // opens in its place, so an account with chats is not greeted as a new one.
    if (!chat || chat->user_id != user_id) {
      const std::vector<ChatRow> rows = db->chats(user_id);
      if (rows.empty()) return;
      opening = rows.front().id;
    }
    load_chat(opening);
    _mark_open_chat();  // marks its row
  } catch (const StoreError&) {
    // The window opens on its empty page; the list still offers every chat.
  }
}

}  // namespace pellora::client
