// What a screen reader hears for the main window's fixed controls.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>

#include "client/ui/access/accessible_names.h"
#include "client/ui/access/value_label.h"
#include "client/ui/chat_list/chat_list_view.h"
#include "client/ui/style/contrast.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

namespace {

// On Linux a combo box reads its current value as its name and takes its name from the label
// that names it, so a combo box without a shown label gets a hidden one.
void label_combo_box(QComboBox* combo, const QString& name) {
  // The label belongs to the combo box's parent and goes with it, so the combo box must already
  // sit in that parent when this runs.
  auto* label = new QLabel(name, combo->parentWidget());
  // The buddy link is what ties the name to the combo box; the label is in no layout.
  label->setBuddy(combo);
  // Without an explicit hide, Qt would show the label together with its parent, on top of the
  // other controls.
  label->hide();
}

}  // namespace

// Some texts are copied from the controls as they stand at the call (account label, placeholder,
// tooltips), so those must be set before this runs.
void PelloraMainWindow::_name_controls() {
  set_accessible(_sidebar.new_chat_button, "New chat", "Start a new chat (Ctrl+N)");
  keep_placeholder_readable(_sidebar.search_box);
  keep_placeholder_readable(_composer.composer);
  set_accessible(_sidebar.search_box, "Search chats",
                 "Show only chats whose title holds this text (Ctrl+F)");
  // These keys are handled in ChatListKeys::_key; a change there has to be repeated in this text.
  set_accessible(_sidebar.chat_list, "Chats",
                 "Up and Down move through the chats, Enter opens one, the Menu key or "
                 "Shift+F10 shows its options");
  set_accessible(_sidebar.account_label, "Signed in as " + _sidebar.account_label->text());
  set_accessible(_sidebar.settings_button, "Settings", "Open the settings");
  name_value_label(_top_bar.chat_title, "Chat title", "The open chat");
  set_accessible(_top_bar.model_combo, "Model", "The model that answers in this chat");
  // The same name as in the call above, so that both ways of reading it agree; change the two
  // together.
  label_combo_box(_top_bar.model_combo, "Model");
  set_accessible(_top_bar.length_combo, "Response length", "How long the answers in this chat are");
  label_combo_box(_top_bar.length_combo, "Response length");
  set_accessible(_top_bar.web_toggle, "Web search", "When on, answers may search the web");
  name_value_label(_top_bar.credit_label, "Credit balance", "Credits left to spend on answers");
  set_accessible(_conversation.start_first_chat_button, "Start your first chat");
  set_accessible(_conversation.scroll, "Conversation");
  name_scroll_bars(_conversation.scroll, "Conversation");
  // The placeholder comes first and the key help follows it, hence the space that opens the
  // literal.
  set_accessible(_composer.composer, "Message",
                 _composer.composer->placeholderText() +
                     " Enter clarifies it first, Ctrl+Enter sends it now, Shift+Enter starts a "
                     "new line.");
  set_accessible(_composer.attach_button, "Attach files", "Attach files to the next message");
  // While the search field has the focus and holds text, Escape clears that first and the answer
  // runs on.
  set_accessible(_composer.stop_button, "Stop", "Stop the answer (Escape)");
  set_accessible(_composer.send_button, "Send now", _composer.send_button->toolTip());
  set_accessible(_composer.clarify_button, "Clarify", _composer.clarify_button->toolTip());
  // A braced list in a range-for needs one element type, which the casts supply.
  for (QAbstractButton* button :
       {static_cast<QAbstractButton*>(_sidebar.new_chat_button),
        static_cast<QAbstractButton*>(_sidebar.settings_button),
        static_cast<QAbstractButton*>(_conversation.start_first_chat_button),
        static_cast<QAbstractButton*>(_composer.attach_button),
        static_cast<QAbstractButton*>(_composer.stop_button),
        static_cast<QAbstractButton*>(_composer.send_button),
        static_cast<QAbstractButton*>(_composer.clarify_button),
        static_cast<QAbstractButton*>(_top_bar.web_toggle)}) {
    enter_presses(button);
  }
}

}  // namespace pellora::client
