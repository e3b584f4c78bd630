#pragma once
// The combo boxes' drop-down button and arrow, drawn flat inside the rounded border in the
// theme's colours (left alone, the style draws a bevelled button with dark edges).
#include "client/ui/style/theme.h"

class QComboBox;
class QWidget;

namespace pellora::client {

// The combo box's own style sheet for palette: a flat drop-down and the arrow in "muted"
// ("accent" while open or under the mouse).
QString combo_box_sheet(const Palette& palette);
void style_combo_box(QComboBox* combo, const Palette& palette);
// Every combo box inside root.
void style_combo_boxes(QWidget* root, const Palette& palette);

}  // namespace pellora::client
