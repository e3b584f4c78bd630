/*
 * Builds two cards about an interview: one offers to resume or discard an unfinished one, the
 * other lists questions and answers under a toggle. Both create their child widgets in the
 * constructor, with Qt parents that own them. The first only reports clicks through its signals
 * and leaves the action to whoever connects them. The second handles its toggle itself and keeps a
 * copy of the records, from which it can also give the recap as text.
 */
#include "client/ui/interview/kept_interview_cards.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace pellora::client {

InterviewResumeCard::InterviewResumeCard(const Palette& theme, int answer_count, QWidget* parent)
    : QFrame(parent) {
  setObjectName("InterviewResumeCard");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(26, 6, 26, 6);
  // Only 1 takes the singular; 0 gives "0 answers kept".
  const QString count = answer_count == 1 ? QStringLiteral("1 answer kept")
                                          : QStringLiteral("%1 answers kept").arg(answer_count);
  _label = new QLabel(QStringLiteral("This interview was not finished (%1).").arg(count), this);
  _label->setTextFormat(Qt::PlainText);
  // The colour is written into the label's sheet once, so the card does not follow a later theme
  // change by itself.
  _label->setStyleSheet(QStringLiteral("color: %1;").arg(theme["muted"]));
  outer->addWidget(_label);
  auto* row = new QHBoxLayout();
  _resume = new QPushButton(QStringLiteral("Resume the interview"), this);
  _discard = new QPushButton(QStringLiteral("Discard"), this);
  // Signal connected to signal: a click is passed on as the card's own signal, and the card
  // neither hides nor deletes itself.
  connect(_resume, &QPushButton::clicked, this, &InterviewResumeCard::resume_requested);
  connect(_discard, &QPushButton::clicked, this, &InterviewResumeCard::discard_requested);
  row->addWidget(_resume);
  row->addWidget(_discard);
  row->addStretch();
  outer->addLayout(row);
}

InterviewRecap::InterviewRecap(const Palette& theme, const QJsonArray& answers, QWidget* parent)
    : QFrame(parent), _answers(answers) {
  setObjectName("InterviewRecap");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 2, 0, 0);
  outer->setSpacing(2);
  const int count = static_cast<int>(answers.size());
  _toggle = new QToolButton(this);
  _toggle->setText(count == 1 ? QStringLiteral("Interview: 1 question")
                              : QStringLiteral("Interview: %1 questions").arg(count));
  _toggle->setCheckable(true);
  _toggle->setChecked(false);
  _toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _toggle->setArrowType(Qt::RightArrow);
  outer->addWidget(_toggle, 0, Qt::AlignLeft);
  _body = new QFrame(this);
  auto* list = new QVBoxLayout(_body);
  list->setContentsMargins(14, 0, 0, 0);
  // Labels follow the order of the array. An entry that is no object, or lacks a key, yields empty
  // text, so it still takes up its two labels and counts in the toggle's number.
  for (const QJsonValue& entry : answers) {
    const QJsonObject record = entry.toObject();
    auto* question = new QLabel(record.value("question").toString(), _body);
    // Questions and answers are free text; plain format keeps a "<b>" in them visible as typed,
    // where automatic detection could render it as markup.
    question->setTextFormat(Qt::PlainText);
    question->setWordWrap(true);
    question->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(theme["muted"]));
    auto* answer = new QLabel(record.value("answer").toString(), _body);
    answer->setTextFormat(Qt::PlainText);
    answer->setWordWrap(true);
    list->addWidget(question);
    list->addWidget(answer);
  }
  // The toggle starts unchecked and emits nothing for that, so the body has to be hidden here to
  // match it.
  _body->setVisible(false);
  outer->addWidget(_body);
  // The toggled signal also fires when code calls setChecked, so body and arrow follow the
  // button's state however it changes.
  connect(_toggle, &QToolButton::toggled, this, [this](bool open) {
    _body->setVisible(open);
    _toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  });
}

// Works from the stored records and not from the labels, so the result is the same collapsed or
// open. One record gives two lines; no records give an empty string, and there is no newline at
// the end.
QString InterviewRecap::text() const {
  QStringList lines;
  for (const QJsonValue& entry : _answers) {
    lines << QStringLiteral("Q: ") + entry.toObject().value("question").toString()
          << QStringLiteral("A: ") + entry.toObject().value("answer").toString();
  }
  return lines.join(QChar('\n'));
}

}  // namespace pellora::client
