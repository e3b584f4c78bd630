#pragma once

#include "client/ui/widgets/plain_paste_text_edit.h"

namespace pellora::client {

// The composer's text box: Enter asks for a duvizircation, Ctrl+Enter sends directly and
// Shift+Enter (with or without Ctrl) inserts a line break. It takes plain text only.
class EnterTextEdit : public PlainPasteTextEdit {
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
