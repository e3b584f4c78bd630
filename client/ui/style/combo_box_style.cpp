#include "client/ui/style/combo_box_style.h"

#include <QComboBox>
#include <QFile>

// The arrows live in the library's resources; a static library registers them on first use.
static void init_combo_box_arrows() {
  Q_INIT_RESOURCE(combo_box_arrows);
}

namespace pellora::client {

namespace {

// The arrow drawn in `colour` ("#RRGGBB"); empty when the resources hold no such arrow.
QString arrow(const QString& colour) {
  static const bool registered = [] {
    init_combo_box_arrows();
    return true;
  }();
  (void)registered;
  const QString path = QStringLiteral(":/pellora/combo/arrow_%1.svg").arg(colour.mid(1).toUpper());
  return QFile::exists(path) ? path : QString();
}

}  // namespace

QString combo_box_sheet(const Palette& palette) {
  QString sheet = QStringLiteral(
      // The drop-down's width is taken from the text's room on top of the padding: a wide
      // padding here would cut "Balanced" in its 112-pixel box.
      "QComboBox { padding-right: 4px; }\n"
      "QComboBox::drop-down { subcontrol-origin: border; subcontrol-position: center right; "
      "width: 24px; border: none; background: transparent; }\n");
  const QString closed = arrow(palette["muted"]);
  const QString open = arrow(palette["accent"]);
  if (!closed.isEmpty()) {
    sheet += QStringLiteral("QComboBox::down-arrow { image: url(%1); width: 10px; height: 6px; }\n")
                 .arg(closed);
  }
  if (!open.isEmpty()) {
    sheet += QStringLiteral(
                 "QComboBox::down-arrow:on, QComboBox::down-arrow:hover { image: url(%1); }\n")
                 .arg(open);
  }
  return sheet;
}
void style_combo_box(QComboBox* combo, const Palette& palette) {
  if (combo) combo->setStyleSheet(combo_box_sheet(palette));
}

void style_combo_boxes(QWidget* root, const Palette& palette) {
  if (!root) return;
  for (QComboBox* combo : root->findChildren<QComboBox*>()) style_combo_box(combo, palette);
}

}  // namespace pellora::client
