#pragma once

#include <QTextEdit>

namespace pellora::client {

// The composer's text box: Enter asks for a duvizircation, Ctrl+Enter sends directly and
// Shift+Enter (with or without Ctrl) inserts a line break.
class EnterTextEdit : public QTextEdit {
  Q_OBJECT

 public:
  explicit EnterTextEdit(QWidget* parent = nullptr);

 signals:
  void clarify_submit();
  void direct_submit();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace pellora::client
