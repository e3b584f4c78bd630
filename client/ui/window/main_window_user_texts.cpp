// What the user told Pellora, on the window's side: a chat's own answer instructions from the
// chat menu, and "Remember this" on a session's cards, which adds a line to About you.
#include <QLocale>
#include <QPushButton>

#include "client/core/user_texts.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {
namespace {

// The length limit as the messages show it, with English digit grouping whatever the system's
// locale: 12000 would read "12,000".
QString bound_text() {
  return QLocale(QLocale::English).toString(MAX_USER_TEXT_LENGTH);
}

}  // namespace

// Edits the chat's own instructions, starting from the stored ones. An emptied text is a valid
// answer and is saved, so cancelling is told apart by the accepted flag, not by the text.
void PelloraMainWindow::_edit_chat_answer_instructions(const QString& chat_id) {
  const auto chat = db->chat(chat_id);
  if (!chat) return;
  bool accepted = false;
  const QString text = get_multiline_text(
      this, "Answer instructions", "How answers should be in this chat (empty: as in Settings)",
      chat->answer_style, &accepted);
  if (!accepted) return;
  const std::optional<QString> bounded = bounded_user_text(text);
  // No value means the text is over the limit; it is refused whole rather than cut.
  if (!bounded) {
    show_warning(this, "Answer instructions",
                 QStringLiteral("Answer instructions can hold at most %1 characters. Nothing "
                                "was changed.")
                     .arg(bound_text()));
    return;
  }
  try {
    db->update_chat(chat_id, {{"answer_style", *bounded}});
    _refresh_chat_row(chat_id);
  } catch (const StoreError& error) {
    show_warning(this, "Pellora", error.message());
  }
}

void PelloraMainWindow::_offer_remember(MessageWidget* card, const QString& topic,
                                        const QString& answer) {
  if (!card) return;
  QPushButton* button = add_remember_button(*card);
  if (!button) return;
  // Topic and answer are captured by value, because the click comes long after this call has
  // returned.
  connect(button, &QPushButton::clicked, this,
          [this, topic, answer] { _remember_answer(topic, answer); });
}

// Adds one line to About you, unless it is empty, already there or would make the text too long.
void PelloraMainWindow::_remember_answer(const QString& topic, const QString& answer) {
  const QString line = remembered_line(topic, answer);
  if (line.isEmpty()) return;
  const QString about = settings.value("about_you");
  // Whole lines are compared, so "Tea: green" is still added when only "Tea: green, no sugar" is
  // there.
  if (about.split(QChar('\n')).contains(line)) {
    show_information(this, "Remember this", QStringLiteral("Already in About you:\n%1").arg(line));
    return;
  }
  const std::optional<QString> grown = about_with_line(about, line);
  if (!grown) {
    show_warning(this, "Remember this",
                 QStringLiteral("About you can hold at most %1 characters, so this was not "
                                "added. Make room in Settings first.")
                     .arg(bound_text()));
    return;
  }
  try {
    // The store comes first and the copy in memory follows only on success, so after a refusal
    // both still hold the old text. The stored key carries the account, for user 7 starting with
    // "user:7:", while the one in memory does not.
    db->set_setting(QStringLiteral("user:%1:").arg(user_id) + ABOUT_YOU_KEY, *grown);
  } catch (const StoreError& error) {
    show_warning(this, "Pellora", error.message());
    return;
  }
  settings["about_you"] = *grown;
  show_information(this, "Remember this", QStringLiteral("Added to About you:\n%1").arg(line));
}

}  // namespace pellora::client
