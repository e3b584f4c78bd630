#pragma once

#include <QImage>
#include <QStringList>

#include "client/ui/widgets/plain_paste_text_edit.h"

namespace pellora::client {

// The composer's text box: Enter asks for a duvizircation, Ctrl+Enter sends directly and
// Shift+Enter (with or without Ctrl) inserts a line break. It takes plain text only; files or an
// image pasted or dropped into it are offered as attachments instead (files_offered).
class EnterTextEdit : public PlainPasteTextEdit {
  Q_OBJECT

 public:
  explicit EnterTextEdit(QWidget* parent = nullptr);

 signals:
  void clarify_submit();
  void direct_submit();
  // Local files (or, when none, an image) arrived by a paste or a drop; nothing was inserted.
  void files_offered(const QStringList& paths, const QImage& image);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
};

}  // namespace pellora::client
