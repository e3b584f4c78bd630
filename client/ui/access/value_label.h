#pragma once
// A label that shows a value the user reads (the chat's title, the credit balance): a screen
// reader hears what it says, and hears it again when it changes. A QLabel given an accessible
// name stops reading out its text, so the label keeps no name of its own: its interface reads
// "<what>: <text>" (or the text alone), and show_value tells a running screen reader of each
// change as a change of name (this Qt's QLabel::setText tells it nothing). GUI thread only.
#include <QString>

class QLabel;

namespace pellora::client {

// `what` ("Credit balance") goes before the text in the name, when given; `description` is
// the label's description. The value (the text itself) is its accessible value as well.
void name_value_label(QLabel* label, const QString& what, const QString& description = {});

// Shows `text` in the label and, when it changed, sends the name change a reader listens for.
void show_value(QLabel* label, const QString& text);

}  // namespace pellora::client
