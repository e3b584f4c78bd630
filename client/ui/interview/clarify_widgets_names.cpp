// What a screen reader hears for the question and final-prompt cards.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include "client/ui/access/accessible_names.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/style/contrast.h"

namespace pellora::client {

namespace {

// Gives the option's own wording: "☐  Fish && chips" loses the box and the spaces after it, then
// becomes "Fish & chips". A text without the box keeps its spacing.
QString without_box(QString text) {
  // Choice buttons read "☐  text" with "&" doubled; the name is the option itself.
  if (text.startsWith(QChar(0x2610))) text = text.mid(1).trimmed();
  // A doubled "&" is how Qt shows a literal one on a button; a single one would mark a shortcut
  // key. The name is not drawn as button text, so it needs the plain character.
  text.replace(QStringLiteral("&&"), QStringLiteral("&"));
  return text;
}

}  // namespace

// Reads the title and the choices back from the card's widgets, so the card must be fully built
// first. The question goes along with each choice and the answer field, so that either can be
// understood without the card around it.
void name_clarify_card(ClarifyQuestionWidget& card, const QString& question) {
  set_accessible(&card, card.title_label()->text(), question);
  for (QPushButton* choice : card.choice_buttons()) {
    set_accessible(choice, without_box(choice->text()), question);
    enter_presses(choice);
  }
  // The free-text row and the back button are optional, so their getters may return null.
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
  set_accessible(card.restart_button(), "Restart duvizircation");
  enter_presses(card.restart_button());
}

void name_final_prompt_card(FinalPromptWidget& card) {
  set_accessible(&card, "Your duvizired prompt is ready",
                 "Review or edit it, then send it to Pellora AI.");
  set_accessible(card.editor(), "Final prompt", "Review or edit it, then send it to Pellora AI.");
  name_scroll_bars(card.editor(), "Final prompt");
  set_accessible(card.back_button(), "Back to last question");
  set_accessible(card.restart_button(), "Restart duvizircation");
  set_accessible(card.copy_button(), "Copy final prompt");
  set_accessible(card.send_button(), "Send final prompt");
  for (QPushButton* button :
       {card.back_button(), card.restart_button(), card.copy_button(), card.send_button()}) {
    enter_presses(button);
  }
}

}  // namespace pellora::client
