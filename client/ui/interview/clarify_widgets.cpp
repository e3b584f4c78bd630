/*
 * Builds the cards of the clarifying interview: the question card, the editable final prompt card,
 * and message cards for loading, errors, answers and recaps. The two widget classes do not advance
 * the interview themselves; clicks and typed text leave as signals, and the receiver decides what
 * follows. A chosen option and a typed answer leave through the same signal, so a receiver need
 * not tell them apart. The make functions configure a MessageWidget for one purpose, and
 * add_remember_button() can extend such a card afterwards.
 */
#include "client/ui/interview/clarify_widgets.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "client/ui/access/accessible_names.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/widgets/plain_paste_text_edit.h"
#include "client/ui/widgets/plain_text.h"

namespace pellora::client {

// Lays the card out from top to bottom: title, question, reason, choices, answer row, navigation.
// Reason, answer row and back button are created only when needed, so code that uses their
// pointers must allow for null, as _submit_text() does.
ClarifyQuestionWidget::ClarifyQuestionWidget(const Palette& theme, const QString& question,
                                             const QJsonArray& options, bool allows_custom,
                                             const QString& reason, bool can_back,
                                             int question_number, int maximum_questions,
                                             QWidget* parent)
    : QFrame(parent) {
  setObjectName("ClarifyCard");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 16, 18, 16);

  _title_label = new QLabel(QStringLiteral("Clarifying question %1 \u00B7 up to %2")
                                .arg(question_number)
                                .arg(maximum_questions),
                            this);
  // Has to follow the creation of the title label, which set_theme() dereferences.
  set_theme(theme);
  layout->addWidget(_title_label);

  // The model's texts are shown as written, never interpreted as markup.
  _question_label = new QLabel(question, this);
  _question_label->setTextFormat(Qt::PlainText);
  _question_label->setWordWrap(true);
  _question_label->setStyleSheet("font-size:13pt;font-weight:700;");
  layout->addWidget(_question_label);

  if (!reason.isEmpty()) {
    _reason_label = new QLabel(reason, this);
    _reason_label->setTextFormat(Qt::PlainText);
    _reason_label->setWordWrap(true);
    _reason_label->setObjectName("Muted");
    layout->addWidget(_reason_label);
  }
  layout->addSpacing(4);

  // Each option is expected to be an object with a "text" string. Anything else reads as empty and
  // gets no button: an object with " Yes ", one with "" and a bare number together give a single
  // "Yes" button.
  for (const QJsonValue& option : options) {
    const QString text = option.toObject().value("text").toString().trimmed();
    if (text.isEmpty()) continue;
    // Only the button's face gets the box sign and plain_button_text(). The signal below carries
    // the trimmed option text without either, captured by value because the variable ends with
    // this pass of the loop.
    auto* button = new QPushButton(QStringLiteral("\u2610  ") + plain_button_text(text), this);
    button->setObjectName("ChoiceButton");
    connect(button, &QPushButton::clicked, this, [this, text] { emit answered(text); });
    layout->addWidget(button);
    _choice_buttons.append(button);
  }

  // Without options the field appears even if allows_custom is false, since the card would
  // otherwise offer no way to answer.
  if (allows_custom || options.isEmpty()) {
    auto* row = new QHBoxLayout();
    _answer_field = new QLineEdit(this);
    _answer_field->setPlaceholderText("Type your answer");
    _submit_button = new QPushButton("Submit", this);
    _submit_button->setObjectName("PrimaryButton");
    connect(_answer_field, &QLineEdit::returnPressed, this, &ClarifyQuestionWidget::_submit_text);
    connect(_submit_button, &QPushButton::clicked, this, &ClarifyQuestionWidget::_submit_text);
    row->addWidget(_answer_field, 1);
    row->addWidget(_submit_button);
    layout->addLayout(row);
  }

  auto* navigation = new QHBoxLayout();
  if (can_back) {
    _back_button = new QPushButton(QStringLiteral("\u2190 Previous question"), this);
    _back_button->setObjectName("GhostButton");
    connect(_back_button, &QPushButton::clicked, this, &ClarifyQuestionWidget::back_requested);
    navigation->addWidget(_back_button);
  }
  _restart_button = new QPushButton("Restart duvizircation", this);
  _restart_button->setObjectName("GhostButton");
  connect(_restart_button, &QPushButton::clicked, this, &ClarifyQuestionWidget::restart_requested);
  navigation->addWidget(_restart_button);
  navigation->addStretch();
  layout->addLayout(navigation);
  // Runs after the optional parts are decided, so the naming sees the card's final set of widgets.
  name_clarify_card(*this, question);
  // The answer field, or else the first choice, takes the keyboard; its description is the
  // question, so a screen reader reads the question as the card appears.
  QWidget* first = _answer_field;
  if (!first && !_choice_buttons.isEmpty()) first = _choice_buttons.first();
  // The delay lets the constructor return and the event loop run before focus moves, so the card
  // can be placed in its window first. `first` is also the timer's context object: if the card is
  // deleted within the 50 ms, the call is dropped and does not touch a dead widget.
  if (first) QTimer::singleShot(50, first, [first] { first->setFocus(Qt::OtherFocusReason); });
}

// Recolours the title only, the one part styled here from the palette. It can be called again
// whenever the theme changes.
void ClarifyQuestionWidget::set_theme(const Palette& theme) {
  _title_label->setStyleSheet(
      QStringLiteral("font-weight:700;color:%1;").arg(theme.value("accent")));
}

// Shared by Enter in the field and the Submit button. Blank input is ignored without a signal, so
// an accidental Enter does not count as an answer.
void ClarifyQuestionWidget::_submit_text() {
  if (_answer_field == nullptr) return;
  const QString text = _answer_field->text().trimmed();
  if (text.isEmpty()) return;
  emit answered(text);
}

// Shows the finished prompt in an editor and offers four ways on: back, restart, copy and send.
// The editor holds the only copy of the text kept here, so the user's changes are what later gets
// copied or sent.
FinalPromptWidget::FinalPromptWidget(const Palette& theme, const QString& prompt, QWidget* parent)
    : QFrame(parent) {
  Q_UNUSED(theme);  // the card's colours come from the application sheet ("FinalPromptCard")
  setObjectName("FinalPromptCard");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 16, 18, 16);

  auto* title = new QLabel("Your duvizired prompt is ready", this);
  title->setStyleSheet("font-size:13pt;font-weight:700;");
  layout->addWidget(title);
  auto* note = new QLabel("Review or edit it, then send it to Pellora AI.", this);
  note->setObjectName("Muted");
  layout->addWidget(note);

  _editor = new PlainPasteTextEdit(this);  // pasted text stays plain, as it is read back
  _editor->setPlainText(prompt);
  _editor->setMinimumHeight(190);
  _editor->setReadOnly(false);
  layout->addWidget(_editor);

  auto* actions = new QHBoxLayout();
  _back_button = new QPushButton(QStringLiteral("\u2190 Back to last question"), this);
  connect(_back_button, &QPushButton::clicked, this, &FinalPromptWidget::back_requested);
  _restart_button = new QPushButton("Restart", this);
  _restart_button->setObjectName("DangerButton");
  connect(_restart_button, &QPushButton::clicked, this, &FinalPromptWidget::restart_requested);
  _copy_button = new QPushButton("Copy", this);
  // The text is read at the moment of the click, not when the card is built, so edits are
  // included. Send works the same way.
  connect(_copy_button, &QPushButton::clicked, this,
          [this] { emit copy_requested(prompt_text()); });
  _send_button = new QPushButton("Send final prompt", this);
  _send_button->setObjectName("PrimaryButton");
  _send_button->setMinimumHeight(46);
  _send_button->setMinimumWidth(165);
  connect(_send_button, &QPushButton::clicked, this,
          [this] { emit send_requested(prompt_text()); });
  actions->addWidget(_back_button);
  actions->addWidget(_restart_button);
  actions->addStretch();
  actions->addWidget(_copy_button);
  actions->addWidget(_send_button);
  layout->addLayout(actions);
  name_final_prompt_card(*this);
}

// Trims only the returned string and leaves the editor as it is. A cleared editor gives an empty
// string, which the copy and send signals pass on unchanged.
QString FinalPromptWidget::prompt_text() const {
  return _editor->toPlainText().trimmed();
}

// The two flags before the parent tell these cards apart: true and false here, false and true for
// the error card, and both false for answers and recaps. Mind their order, since swapping them
// still compiles.
MessageWidget* make_duvizirer_loading_card(const Palette& theme, QWidget* parent) {
  return new MessageWidget(theme, QString(), "assistant", QString(),
                           QString::fromUtf8(DUVIZIRER_LOADING_LABEL), {}, {}, 0, true, false,
                           parent);
}

MessageWidget* make_duvizirer_error_card(const Palette& theme, const QString& text,
                                         QWidget* parent) {
  auto* card = new MessageWidget(theme, QString(), "assistant", text, QString(), {}, {}, 0, false,
                                 true, parent);
  // Its words offer the way around the interviewer: sending the request directly.
  card->set_failure_kind(FailedRequest::interview_step);
  return card;
}

// The "user" role marks this as the person's own words; add_remember_button() also reads the role
// to choose the side for its button.
MessageWidget* make_answer_card(const Palette& theme, const QString& answer, QWidget* parent) {
  auto* card = new MessageWidget(theme, QString(), "user", answer, QString(), {}, {}, 0, false,
                                 false, parent);
  set_card_reads_as(*card, QString::fromUtf8(ANSWER_CARD_NAME));
  return card;
}

// Repeats an earlier question under the assistant's role, with a fixed lead-in joined to the
// question in one text. The spoken name is set separately, after the card is constructed.
MessageWidget* make_recap_card(const Palette& theme, const QString& question, QWidget* parent) {
  auto* card = new MessageWidget(
      theme, QString(), "assistant", QStringLiteral("**Clarifying question:** ") + question,
      QString::fromUtf8(DUVIZIRER_RECAP_LABEL), {}, {}, 0, false, false, parent);
  set_card_reads_as(*card, QString::fromUtf8(RECAP_CARD_NAME));
  return card;
}

}  // namespace pellora::client

namespace pellora::client {

// Adds the button below the card's content and returns it unconnected, so the caller must attach
// the click handling. The result is null if the card has no "Bubble" frame with a vertical layout,
// so check it first. The bubble owns the button. Each call adds another one, so call it once per
// card.
QPushButton* add_remember_button(MessageWidget& card) {
  // Must come before the lookup, which finds the bubble by object name and can only find widgets
  // that already exist.
  card.ensure_built();
  auto* bubble = card.findChild<QFrame*>(QStringLiteral("Bubble"));
  auto* body = bubble ? qobject_cast<QVBoxLayout*>(bubble->layout()) : nullptr;
  if (!body) return nullptr;
  auto* button = new QPushButton(QString::fromUtf8(REMEMBER_BUTTON_TEXT), bubble);
  button->setObjectName("GhostButton");
  button->setToolTip("Add this answer to About you in Settings");
  set_accessible(button, QString::fromUtf8(REMEMBER_BUTTON_TEXT), "Adds this answer to About you");
  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  // Under a user's answer the button sits on the right, like the bubble.
  if (card.role() == QLatin1String("user")) row->addStretch(1);
  row->addWidget(button);
  if (card.role() != QLatin1String("user")) row->addStretch(1);
  body->addLayout(row);
  return button;
}

}  // namespace pellora::client
