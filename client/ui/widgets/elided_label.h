#pragma once

#include <QLabel>

namespace pellora::client {

// A one-line label for a title of the user's: text() stays the whole title, the label draws it
// cut with "…" to the width it is given (so it never pushes or runs under its neighbours), and
// its tooltip shows the whole title as typed. Plain text only.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  // What the label draws at its present width.
  QString shown_text() const;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace pellora::client
