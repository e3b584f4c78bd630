#pragma once
// Readable text in both themes: contrast ratios of colour pairs, and the few overrides a theme
// needs where one of its colours would draw text below 4.5:1 on its background.
#include <QColor>
#include <QString>

#include "client/ui/style/theme.h"

class QWidget;

namespace pellora::client {

// The contrast ratio of two opaque colours, from 1 (same) to 21 (black on white).
double contrast_ratio(const QColor& a, const QColor& b);

inline constexpr double MIN_TEXT_CONTRAST = 4.5;

// The text colour on the accent fill (primary buttons, selected text): white where it reads on
// both "accent" and "accent_hover", otherwise the page colour "bg".
QString text_on_accent(const Palette& palette);
// The accent as text on "accent_soft" (the selected chat, the credit badge, the web toggle):
// "accent" where it reads, otherwise "accent_hover".
QString accent_on_soft(const Palette& palette);

// Rules that lift the palette's short pairs to 4.5:1, for a window's own style sheet; empty
// when every pair already reads.
QString contrast_sheet(const Palette& palette);

// Keeps the field's placeholder text in the current theme's "muted": the style sheet would
// draw it as the text colour at half strength, 3.4:1 on the light input.
void keep_placeholder_readable(QWidget* field);

// The palette whose sheet the application carries now (the dark one unless it is the light).
const Palette& application_palette();

}  // namespace pellora::client
