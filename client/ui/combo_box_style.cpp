/*
 * Builds a combo box style sheet from a palette's muted and accent colours, and applies it to one
 * box or to those found below a widget.
 */
#include "client/ui/combo_box_style.h"

#include <QComboBox>

namespace pellora::client {

QString combo_box_sheet(const Palette& palette) {
  // The arrow is a triangle drawn from borders, so no image has to ship with the program.
  return QStringLiteral(
             "QComboBox { padding-right: 30px; }\n"
             "QComboBox::drop-down { subcontrol-origin: border; subcontrol-position: center "
             "right; width: 28px; border: none; background: transparent; }\n"
             "QComboBox::down-arrow { width: 0px; height: 0px; border-left: 5px solid "
             "transparent; border-right: 5px solid transparent; border-top: 6px solid %1; "
             "border-bottom: 0px; }\n"
             "QComboBox::down-arrow:on, QComboBox::down-arrow:hover { border-top-color: %2; }\n")
      .arg(palette["muted"], palette["accent"]);
}

void style_combo_box(QComboBox* combo, const Palette& palette) {
  if (combo) combo->setStyleSheet(combo_box_sheet(palette));
}

// The search covers the whole tree below root but not root itself. Boxes added later need another
// call, and a null root is ignored.
void style_combo_boxes(QWidget* root, const Palette& palette) {
  if (!root) return;
  for (QComboBox* combo : root->findChildren<QComboBox*>()) style_combo_box(combo, palette);
}

}  // namespace pellora::client
