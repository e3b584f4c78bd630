#pragma once
// The note under an answer that broke off: what arrived is kept, the note says why it stopped,
// and its Retry asks for the answer again (as a new variant of the same card).
#include <QFrame>
#include <QString>

#include "client/ui/style/theme.h"

class QLabel;
class QPushButton;

namespace pellora::client {

class InterruptedNote : public QFrame {
  Q_OBJECT

 public:
  InterruptedNote(const Palette& theme, const QString& reason, QWidget* parent = nullptr);

  QLabel* label() const { return _label; }
  QPushButton* retry_button() const { return _retry; }
  // "The answer was interrupted: <reason>." (no doubled full stop).
  static QString text_for(const QString& reason);

 signals:
  void retry_requested();

 private:
  QLabel* _label = nullptr;
  QPushButton* _retry = nullptr;
};

}  // namespace pellora::client
