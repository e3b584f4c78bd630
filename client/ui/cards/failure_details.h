#pragma once
// The "Details" line of an error card: the technical text of the failure (the status and the
// backend's detail, the HTTP client's wording), folded until asked for. A screen reader reads
// it from the toggle's description even while it is folded; "Copy details" copies it.
#include <QFrame>
#include <QString>

#include "client/ui/style/theme.h"

class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace pellora::client {

class FailureDetails : public QFrame {
  Q_OBJECT

 public:
  FailureDetails(const Palette& theme, const QString& text, QWidget* parent = nullptr);

  const QString& text() const { return _text; }
  QToolButton* toggle() const { return _toggle; }
  QPlainTextEdit* view() const { return _view; }  // hidden while folded
  QPushButton* copy_button() const { return _copy; }
  bool is_open() const;
  void set_theme(const Palette& theme);

 private:
  void _set_open(bool open);

  QString _text;
  QToolButton* _toggle = nullptr;
  QPlainTextEdit* _view = nullptr;
  QPushButton* _copy = nullptr;
};

}  // namespace pellora::client
