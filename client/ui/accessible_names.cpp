/*
 * Names the controls of the main window, chat rows, message and clarify cards and dialogs for
 * screen readers, and adds keyboard activation where it is wanted. Each name_... function takes a
 * finished widget, reads its present texts and passes them to set_accessible(), often followed by
 * enter_presses(). The names are copies made at the time of the call, so one built from a title,
 * tooltip or variant position needs a new call when its source changes. Event filters are children
 * of the widget they watch and go away with it.
 */
#include "client/ui/accessible_names.h"

#include <QAccessible>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>

#include "client/ui/chat_list_row.h"
#include "client/ui/clarify_widgets.h"
#include "client/ui/contrast.h"
#include "client/ui/enter_text_edit.h"
#include "client/ui/login_dialog.h"
#include "client/ui/main_window.h"
#include "client/ui/message_widget.h"
#include "client/ui/settings_dialog.h"

namespace pellora::client {

namespace {

// Turns an unmodified Enter into a click on the watched button. It casts without checking, so it
// may be installed on a QAbstractButton only, as enter_presses() does.
class EnterClicks : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
          key->modifiers() == Qt::NoModifier) {
        auto* button = static_cast<QAbstractButton*>(watched);
        // A disabled button is not clicked, yet the key is still consumed, so Enter does not reach
        // the parent and set off something else there.
        if (button->isEnabled()) button->click();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

// A source label holds one link: Enter, the keypad's Enter and Space open it, as on a button.
class KeysOpenLink : public QObject {
 public:
  // The label is the filter's parent and so owns it. The target is kept here because a key press,
  // unlike a click on the link, does not say which link is meant.
  KeysOpenLink(QLabel* label, const QString& target) : QObject(label), _target(target) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // Qt reports the keypad's Enter with KeypadModifier, so that modifier counts as plain.
    // Ctrl+Enter, for one, is left to the label.
    const bool plain = key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier;
    if (!plain || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter &&
                   key->key() != Qt::Key_Space)) {
      return QObject::eventFilter(watched, event);
    }
    // Emits the label's own signal, so the slots that handle a mouse click on the link handle the
    // key as well.
    emit static_cast<QLabel*>(watched)->linkActivated(_target);
    return true;
  }

 private:
  QString _target;
};

QString without_box(QString text) {
  // Choice buttons read "☐  text" with "&" doubled; the name is the option itself.
  if (text.startsWith(QChar(0x2610))) text = text.mid(1).trimmed();
  // "Fish && chips" on the button becomes "Fish & chips" in the name, since "&&" is how a button
  // text spells a visible ampersand.
  text.replace(QStringLiteral("&&"), QStringLiteral("&"));
  return text;
}

}  // namespace

// Null is ignored, which lets callers pass optional widgets straight in. An empty description
// means "leave it as it is", so this cannot be used to clear one.
void set_accessible(QWidget* widget, const QString& name, const QString& description) {
  if (!widget) return;
  widget->setAccessibleName(name);
  if (!description.isEmpty()) widget->setAccessibleDescription(description);
}

void enter_presses(QAbstractButton* button) {
  // The property records that the filter is in place. Cards and rows can therefore be named again
  // after a change without adding a second filter to the same button.
  if (!button || button->property("pelloraEnterClicks").toBool()) return;
  button->setProperty("pelloraEnterClicks", true);
  button->installEventFilter(new EnterClicks(button));
}

QString chat_row_accessible_name(const QString& title, bool pinned) {
  return pinned ? title + QStringLiteral(", pinned") : title;
}

void announce(QWidget* widget, const QString& text) {
  if (!widget) return;
  // Set before the event is sent, because the alert only points at the widget and the reader takes
  // the text from there. The previous description is lost.
  widget->setAccessibleDescription(text);
  QAccessibleEvent event(widget, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

// Call this once the widgets exist and have their texts: the account label, composer, send button
// and clarify button are read here without a null check, and their text, placeholder or tooltips
// become part of the names and descriptions.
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
  // The description starts with the placeholder and adds the keys, so a user who cannot see the
  // hint hears both in one go.
  set_accessible(w.composer, "Message",
                 w.composer->placeholderText() +
                     " Enter clarifies it first, Ctrl+Enter sends it now, Shift+Enter starts a "
                     "new line.");
  set_accessible(w.attach_button, "Attach files", "Attach files to the next message");
  set_accessible(w.stop_button, "Stop", "Stop the answer (Escape)");
  set_accessible(w.send_button, "Send now", w.send_button->toolTip());
  set_accessible(w.clarify_button, "Clarify", w.clarify_button->toolTip());
  // A braced list in a range-for needs one element type, hence the casts to the common base class.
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

// The row and its title label get the same name, so the pinned state is heard on either one. Call
// it again after a rename or a pin change: a row "Trip" that gets pinned should read "Trip,
// pinned", and its menu button "Options for Trip, pinned".
void name_chat_row(ChatListRow& row) {
  const QString name = chat_row_accessible_name(row.full_title(), row.pinned());
  set_accessible(&row, name, "Chat");
  set_accessible(row.title_label(), name);
  set_accessible(row.menu_button(), "Options for " + name, "Rename, pin or delete this chat");
  enter_presses(row.menu_button());
}

void name_attachment_chip(QPushButton* chip, const QString& filename) {
  set_accessible(chip, "Remove attachment " + filename);
  enter_presses(chip);
}

// Names what the card has at this moment. The buttons, the variant label and the sources frame may
// each be absent, so they are checked one by one.
void name_message_card(MessageWidget& card) {
  // A card that is not built yet is left untouched; the call has to come again after it is built.
  if (!card.is_built()) return;
  const bool user = card.role() == QLatin1String("user");
  // The role is tested before the error state, so a user's card reads as "Your message" even when
  // is_error() holds.
  if (user) {
    set_accessible(&card, "Your message");
    set_accessible(card.browser(), "Your message");
  } else if (card.is_error()) {
    set_accessible(&card, "Error from Pellora AI");
    set_accessible(card.browser(), "Error");
  } else {
    set_accessible(&card, "Answer from Pellora AI");
    set_accessible(card.browser(), "Answer from Pellora AI");
  }
  if (QPushButton* edit = card.edit_button()) {
    set_accessible(edit, "Edit message", "Change this message and answer it again");
    enter_presses(edit);
  }
  if (QPushButton* retry = card.retry_button()) {
    set_accessible(retry, "Retry", "Send the request again");
    enter_presses(retry);
  }
  if (QPushButton* regenerate = card.regenerate_button()) {
    set_accessible(regenerate, "Regenerate answer", "Ask for another variant of this answer");
    enter_presses(regenerate);
  }
  // Read once and shared by the two arrows and the label. With "2 / 3" on the label, all of them
  // say "Variant 2 / 3", so the position is heard from whichever has the focus.
  const QString position = card.variant_label() ? card.variant_label()->text() : QString();
  if (QPushButton* previous = card.previous_variant_button()) {
    set_accessible(previous, "Previous variant", "Variant " + position);
    enter_presses(previous);
  }
  if (QLabel* label = card.variant_label()) {
    set_accessible(label, "Variant " + position);
  }
  if (QPushButton* next = card.next_variant_button()) {
    set_accessible(next, "Next variant", "Variant " + position);
    enter_presses(next);
  }
  if (QToolButton* sources = card.sources_button()) {
    set_accessible(sources, QStringLiteral("Sources (%1)").arg(card.sources().size()),
                   "Show or hide the web sources of this answer");
    enter_presses(sources);
    // The Enter filter sees keys only while the button has the focus; StrongFocus lets it take
    // that by Tab as well as by a click.
    sources->setFocusPolicy(Qt::StrongFocus);
  }
  if (QFrame* frame = card.sources_frame()) {
    const QList<QLabel*> links = frame->findChildren<QLabel*>();
    // Labels and sources are paired by position, so the frame must hold one label per source, in
    // the same order. The double bound stops at the shorter list if the counts differ.
    for (qsizetype i = 0; i < links.size() && i < card.sources().size(); ++i) {
      const QJsonObject source = card.sources().at(i).toObject();
      QString title = source.value("title").toString();
      const QString url = source.value("url").toString();
      // The name falls back from the title to the URL, and to the word "Source" when both are
      // empty, so it never ends in a bare "Source: ".
      if (title.isEmpty()) title = url.isEmpty() ? QStringLiteral("Source") : url;
      set_accessible(links[i], "Source: " + title, url);
      links[i]->installEventFilter(new KeysOpenLink(links[i], url));
    }
  }
}

// The question becomes the description of the card, of each choice and of the answer field.
// Someone who tabs straight to a choice thus hears what is being asked without going back to the
// card.
void name_clarify_card(ClarifyQuestionWidget& card, const QString& question) {
  set_accessible(&card, card.title_label()->text(), question);
  for (QPushButton* choice : card.choice_buttons()) {
    set_accessible(choice, without_box(choice->text()), question);
    enter_presses(choice);
  }
  if (QLineEdit* field = card.answer_field()) {
    set_accessible(field, "Your answer", question);
    keep_placeholder_readable(field);
  }
  if (QPushButton* submit = card.submit_button()) {
    set_accessible(submit, "Submit answer");
    enter_presses(submit);
  }
  if (QPushButton* back = card.back_button()) {
    set_accessible(back, "Previous question");
    enter_presses(back);
  }
  // Passed on without a check of its own, as both helpers ignore null.
  set_accessible(card.restart_button(), "Restart duvizircation");
  enter_presses(card.restart_button());
}

void name_final_prompt_card(FinalPromptWidget& card) {
  set_accessible(&card, "Your duvizired prompt is ready",
                 "Review or edit it, then send it to Pellora AI.");
  set_accessible(card.editor(), "Final prompt", "Review or edit it, then send it to Pellora AI.");
  set_accessible(card.back_button(), "Back to last question");
  set_accessible(card.restart_button(), "Restart duvizircation");
  set_accessible(card.copy_button(), "Copy final prompt");
  set_accessible(card.send_button(), "Send final prompt");
  // These accessors share one pointer type, so the list needs no casts, unlike the one in
  // name_main_window().
  for (QPushButton* button :
       {card.back_button(), card.restart_button(), card.copy_button(), card.send_button()}) {
    enter_presses(button);
  }
}

// Sets names only and installs no Enter filters. Fields that play the same part in different forms
// get the same name: three of them are "Email".
void name_login_dialog(LoginDialog& d) {
  set_accessible(d.login_email, "Email");
  keep_placeholder_readable(d.login_email);
  set_accessible(d.login_password, "Password");
  set_accessible(d.login_button, "Sign in");
  set_accessible(d.show_create_button, "Create account");
  set_accessible(d.show_reset_button, "Forgot password?");
  set_accessible(d.create_email, "Email");
  set_accessible(d.create_password, "Password");
  set_accessible(d.create_confirm, "Confirm password");
  set_accessible(d.create_question, "Security question");
  set_accessible(d.create_answer, "Security answer");
  set_accessible(d.create_button, "Create local account");
  set_accessible(d.create_back_button, "Back to sign in");
  set_accessible(d.reset_email, "Email");
  set_accessible(d.reset_question, "Security question");
  set_accessible(d.reset_answer, "Security answer");
  set_accessible(d.reset_new_password, "New password");
  set_accessible(d.load_question_button, "Load question");
  set_accessible(d.reset_button, "Reset password");
  set_accessible(d.reset_back_button, "Back to sign in");
}

// No descriptions are passed, so those already set on these widgets stay as they are.
void name_settings_dialog(SettingsDialog& d) {
  set_accessible(d.theme_combo(), "Appearance");
  set_accessible(d.model_combo(), "Default model");
  set_accessible(d.length_combo(), "Default response length");
  set_accessible(d.url_edit(), "Backend URL");
  set_accessible(d.token_edit(), "Backend token");
  set_accessible(d.email_edit(), "Local account");
  set_accessible(d.balance_label(), "Prototype balance");
  set_accessible(d.logout_button(), "Log out");
  set_accessible(d.cancel_button(), "Cancel");
  set_accessible(d.save_button(), "Save settings");
}

}  // namespace pellora::client
