#pragma once

#include <QTextEdit>

namespace pellora::client {

// A text box that takes only plain text, from the keyboard, a paste or a drop: rich text
// arrives as its words, and an image or Markdown with images never becomes an object
// character (U+FFFC) or a file the box reads.
class PlainPasteTextEdit : public QTextEdit {
  Q_OBJECT

 public:
  explicit PlainPasteTextEdit(QWidget* parent = nullptr);

 protected:
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
};

}  // namespace pellora::client
