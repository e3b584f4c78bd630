/*
 * Measures how well colour pairs read and derives from that the style rules a palette needs on top
 * of the base sheet. Each colour is reduced to a luminance, two luminances give a ratio, and the
 * ratio is held against one minimum to choose between palette colours. Separately, an event filter
 * keeps a field's placeholder in the muted colour of the palette that the application's style
 * sheet shows to be in use.
 */
#include "client/ui/style/contrast.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace pellora::client {

namespace {

// Undoes the sRGB transfer curve for one channel in 0 to 1, since the weights in luminance() apply
// to linear light. The ends stay put: 0 gives 0 and 1 gives 1.
double channel(double value) {
  return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// The three weights add up to 1, so black gives 0 and white gives 1.
double luminance(const QColor& colour) {
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
         0.0722 * channel(colour.blueF());
}

bool reads(const QString& text, const QString& background) {
  return contrast_ratio(QColor(text), QColor(background)) >= MIN_TEXT_CONTRAST;
}

// Re-applied after every polish: each one gives the placeholder the sheet's colour again.
class PlaceholderColour : public QObject {
 public:
  using QObject::QObject;

  static void apply(QWidget* field) {
    const QColor wanted(application_palette()["muted"]);
    // Needed to end a loop: setPalette() below causes a PaletteChange event, which comes back here
    // through the filter and must find nothing left to do.
    if (field->palette().color(QPalette::PlaceholderText) == wanted) return;
    QPalette palette = field->palette();
    palette.setColor(QPalette::PlaceholderText, wanted);
    field->setPalette(palette);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Polish:
      case QEvent::StyleChange:
      case QEvent::PaletteChange:
      case QEvent::Show:
        // The cast holds because the filter is installed only by keep_placeholder_readable(),
        // which takes a QWidget.
        apply(static_cast<QWidget*>(watched));
        break;
      default:
        break;
    }
    // False lets the field handle the event as usual; the filter only watches.
    return false;
  }
};

}  // namespace

void keep_placeholder_readable(QWidget* field) {
  // The property marks a field that already has its filter, so repeated calls do not stack up more
  // of them.
  if (!field || field->property("pelloraPlaceholder").toBool()) return;
  field->setProperty("pelloraPlaceholder", true);
  // The field is the filter's parent and deletes it along with itself.
  field->installEventFilter(new PlaceholderColour(field));
  PlaceholderColour::apply(field);
}

double contrast_ratio(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter. Black and white
  // give (1 + 0.05) / (0 + 0.05) = 21; equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString text_on_accent(const Palette& palette) {
  const QString white = QStringLiteral("#FFFFFF");
  // The label stays the same while the fill changes under the mouse, so white has to pass on both
  // fills.
  if (reads(white, palette["accent"]) && reads(white, palette["accent_hover"])) return white;
  return palette["bg"];
}

QString accent_on_soft(const Palette& palette) {
  return reads(palette["accent"], palette["accent_soft"]) ? palette["accent"]
                                                          : palette["accent_hover"];
}

QString contrast_sheet(const Palette& palette) {
  QString sheet;
  const QString on_accent = text_on_accent(palette);
  // The base sheet already writes #FFFFFF in these places, so rules are added only for another
  // colour.
  if (on_accent != QLatin1String("#FFFFFF")) {
    sheet += QStringLiteral(
                 "QPushButton#PrimaryButton { color: %1; }\n"
                 "QLineEdit, QTextEdit, QComboBox { selection-color: %1; }\n")
                 .arg(on_accent);
  }
  const QString on_soft = accent_on_soft(palette);
  if (on_soft != palette["accent"]) {
    sheet += QStringLiteral(
                 "QFrame#ChatPill[selected=\"true\"] QLabel#ChatPillTitle { color: %1; }\n"
                 "QLabel#CreditBadge { color: %1; }\n"
                 "QPushButton#GhostButton:hover, QPushButton#ChatMenuButton:hover { color: %1; "
                 "}\n")
                 .arg(on_soft);
  }
  return sheet;
}

const Palette& application_palette() {
  // Compares the whole text, so the application must carry exactly what stylesheet(LIGHT) returns;
  // anything added to it selects DARK, as does having no application object.
  return qApp && qApp->styleSheet() == stylesheet(LIGHT) ? LIGHT : DARK;
}

}  // namespace pellora::client
