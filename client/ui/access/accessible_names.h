#pragma once
// Names and descriptions for screen readers: every control says what it does, icon-only
// buttons included, and cards say what they hold. GUI thread only.
#include <QString>

class QAbstractButton;
class QAbstractScrollArea;
class QPushButton;
class QWidget;

namespace pellora::client {

// Sets the name, and the description when one is given.
void set_accessible(QWidget* widget, const QString& name, const QString& description = {});

// What a chat row reads as: its title, with "pinned" when pinned.
QString chat_row_accessible_name(const QString& title, bool pinned);

void name_attachment_chip(QPushButton* chip, const QString& filename);

// Names the area's scroll bars after what they scroll: the vertical one `name`, the horizontal
// one "`name`, sideways".
void name_scroll_bars(QAbstractScrollArea* area, const QString& name);

// Enter (or the keypad's Enter) on the focused button presses it, as Space does.
void enter_presses(QAbstractButton* button);

// Tells a screen reader that `widget` has something new to read (an alert event with `text`
// as the widget's description), without moving the keyboard focus.
void announce(QWidget* widget, const QString& text);

}  // namespace pellora::client
