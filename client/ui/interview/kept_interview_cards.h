#pragma once
// The cards of an interview kept in the store: the offer to resume one left unfinished, and
// the recap of a finished one, collapsed under the final prompt it led to.
#include <QFrame>
#include <QJsonArray>
#include <QString>

#include "client/ui/style/theme.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace pellora::client {

// "This interview was not finished (N answers kept)." with "Resume the interview" and "Discard".
class InterviewResumeCard : public QFrame {
  Q_OBJECT

 public:
  InterviewResumeCard(const Palette& theme, int answer_count, QWidget* parent = nullptr);
  QLabel* label() const { return _label; }
  QPushButton* resume_button() const { return _resume; }
  QPushButton* discard_button() const { return _discard; }

 signals:
  void resume_requested();
  void discard_requested();

 private:
  QLabel* _label = nullptr;
  QPushButton* _resume = nullptr;
  QPushButton* _discard = nullptr;
};

// A toggle "Interview: N questions" over the questions and their answers, shown collapsed.
class InterviewRecap : public QFrame {
  Q_OBJECT

 public:
  // answers: {question, answer, ...} records, in order.
  InterviewRecap(const Palette& theme, const QJsonArray& answers, QWidget* parent = nullptr);
  QToolButton* toggle() const { return _toggle; }
  QFrame* body() const { return _body; }
  // The recap as plain lines: "Q: …" and "A: …" per answer.
  QString text() const;

 private:
  QToolButton* _toggle = nullptr;
  QFrame* _body = nullptr;
  QJsonArray _answers;
};

}  // namespace pellora::client
