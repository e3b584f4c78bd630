#pragma once
// Texts of the user's own (titles, addresses, file names) in places where Qt guesses whether a
// text is markup.
#include <QString>

namespace pellora::client {

// A tooltip that shows `text` as typed: Qt renders a tooltip that starts like a tag as rich
// text, so such a text is handed over escaped; any other text is kept as it is.
QString plain_tooltip(const QString& text);

// A button's or menu item's text that shows `text` as typed: Qt reads "&" there as the mark of
// a keyboard shortcut, so each one is doubled.
QString plain_button_text(const QString& text);

}  // namespace pellora::client
