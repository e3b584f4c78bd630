// What a screen reader hears for the main window's fixed controls.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>

#include "client/ui/access/accessible_names.h"
#include "client/ui/style/contrast.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

void name_main_window(PelloraMainWindow& w) {
  set_accessible(w.new_chat_button, "New chat", "Start a new chat (Ctrl+N)");
  keep_placeholder_readable(w.search_box);
  keep_placeholder_readable(w.composer);
  set_accessible(w.search_box, "Search chats",
                 "Show only chats whose title holds this text (Ctrl+F)");
  set_accessible(w.chat_list, "Chats",
                 "Up and Down move through the chats, Enter opens one, the Menu key or "
                 "Shift+F10 shows its options");
  set_accessible(w.account_label, "Signed in as " + w.account_label->text());
  set_accessible(w.settings_button, "Settings", "Open the settings");
  set_accessible(w.chat_title, "Chat title");
  set_accessible(w.model_combo, "Model", "The model that answers in this chat");
  set_accessible(w.length_combo, "Response length", "How long the answers in this chat are");
  set_accessible(w.web_toggle, "Web search", "When on, answers may search the web");
  set_accessible(w.credit_label, "Credit balance");
  set_accessible(w.start_first_chat_button, "Start your first chat");
  set_accessible(w.scroll, "Conversation");
  set_accessible(w.composer, "Message",
                 w.composer->placeholderText() +
                     " Enter clarifies it first, Ctrl+Enter sends it now, Shift+Enter starts a "
                     "new line.");
  set_accessible(w.attach_button, "Attach files", "Attach files to the next message");
  set_accessible(w.stop_button, "Stop", "Stop the answer (Escape)");
  set_accessible(w.send_button, "Send now", w.send_button->toolTip());
  set_accessible(w.clarify_button, "Clarify", w.clarify_button->toolTip());
  for (QAbstractButton* button :
       {static_cast<QAbstractButton*>(w.new_chat_button),
        static_cast<QAbstractButton*>(w.settings_button),
        static_cast<QAbstractButton*>(w.start_first_chat_button),
        static_cast<QAbstractButton*>(w.attach_button),
        static_cast<QAbstractButton*>(w.stop_button), static_cast<QAbstractButton*>(w.send_button),
        static_cast<QAbstractButton*>(w.clarify_button),
        static_cast<QAbstractButton*>(w.web_toggle)}) {
    enter_presses(button);
  }
}

}  // namespace pellora::client
