#pragma once
// The note under an answer the local store could not keep (a full disk): the answer stays on
// screen, the note says why it is not saved, "Save again" asks the store once more and "Copy"
// takes the text away meanwhile.
#include <QFrame>
#include <QString>

#include "client/ui/style/theme.h"

class QLabel;
class QPushButton;

namespace pellora::client {

inline constexpr char UNSAVED_ANSWER_TEXT[] = "This answer is not saved.";

class UnsavedNote : public QFrame {
  Q_OBJECT

 public:
  // `reason` is the store's sentence ("The disk is full, so the change could not be saved.").
  UnsavedNote(const Palette& theme, const QString& reason, QWidget* parent = nullptr);

  // After another refusal: the store's newest sentence.
  void set_reason(const QString& reason);
  void set_theme(const Palette& theme);
  QLabel* label() const { return _label; }
  QPushButton* save_button() const { return _save; }
  QPushButton* copy_button() const { return _copy; }
  // UNSAVED_ANSWER_TEXT, then the reason on its own line.
  static QString text_for(const QString& reason);

 signals:
  void save_requested();
  void copy_requested();

 private:
  QLabel* _label = nullptr;
  QPushButton* _save = nullptr;
  QPushButton* _copy = nullptr;
};

}  // namespace pellora::client
