/*
 * Builds a foldable line that shows a failure's text in a read-only view under a checkable toggle,
 * with a button that copies it. The toggle's checked state is the single record of open or folded:
 * a change of it runs _set_open, which sizes and shows the view, and is_open reads it back. The
 * view starts hidden, matching the unchecked toggle.
 */
#include "client/ui/cards/failure_details.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace pellora::client {
namespace {

// Taller texts (a long refusal) scroll inside the view.
constexpr int DETAILS_MAX_HEIGHT = 160;

}  // namespace

FailureDetails::FailureDetails(const Palette& theme, const QString& text, QWidget* parent)
    : QFrame(parent), _text(text) {
  setObjectName("FailureDetails");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  _toggle = new QToolButton(this);
  _toggle->setText(QStringLiteral("Details"));
  _toggle->setCheckable(true);
  _toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _toggle->setArrowType(Qt::RightArrow);
  _toggle->setAutoRaise(true);
  _toggle->setAccessibleName(QStringLiteral("Details"));
  // The whole text goes into the description, so it can be read out while the view is hidden.
  _toggle->setAccessibleDescription(text);
  _toggle->setToolTip(QStringLiteral("Show the technical text of the failure"));
  _copy = new QPushButton(QStringLiteral("Copy details"), this);
  _copy->setObjectName("GhostButton");
  _copy->setAccessibleName(QStringLiteral("Copy details"));
  _copy->setAccessibleDescription(QStringLiteral("Copies the technical text of the failure"));
  row->addWidget(_toggle);
  row->addWidget(_copy);
  row->addStretch();
  column->addLayout(row);

  _view = new QPlainTextEdit(this);
  _view->setReadOnly(true);
  _view->setPlainText(text);
  _view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  _view->setAccessibleName(QStringLiteral("Details"));
  _view->setAccessibleDescription(text);
  _view->setMaximumHeight(DETAILS_MAX_HEIGHT);
  _view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _view->hide();
  column->addWidget(_view);
  // Needs _view to exist already, since set_theme writes the view's style sheet.
  set_theme(theme);

  connect(_toggle, &QToolButton::toggled, this, &FailureDetails::_set_open);
  // Copies _text rather than the view's content, so it works while folded and ignores any
  // selection.
  connect(_copy, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(_text); });
}

// Reads the toggle instead of a second flag, so the two cannot disagree.
bool FailureDetails::is_open() const {
  return _toggle->isChecked();
}

void FailureDetails::set_theme(const Palette& theme) {
  _view->setStyleSheet(
      QStringLiteral("QPlainTextEdit{color:%1;background:transparent;}").arg(theme["muted"]));
}

void FailureDetails::_set_open(bool open) {
  _toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  if (open) {
    // As tall as the text wrapped at the line's width, up to the cap; set before it shows, so
    // the card is laid out once at its new height.
    const int margin = 2 * _view->frameWidth() + 2 * int(_view->document()->documentMargin());
    // The 120 floor keeps the wrap width usable when the card is still narrow.
    const int width = std::max(120, this->width() - margin - 4);
    // The rectangle is 1 << 20 high so that the measured height is limited by the text and not by
    // the box.
    const int text_height = _view->fontMetrics()
                                .boundingRect(QRect(0, 0, width, 1 << 20),
                                              Qt::TextWordWrap | Qt::TextWrapAnywhere, _text)
                                .height();
    // With a margin of 10, text 40 high gives 40 + 10 + 4 = 54; text 300 high gives 314 and is cut
    // to 160, where the scroll bar takes over.
    _view->setFixedHeight(std::min(text_height + margin + 4, DETAILS_MAX_HEIGHT));
  }
  _view->setVisible(open);
}

}  // namespace pellora::client
