#pragma once
// The dialog behind get_multiline_text. Qt's own ties its label to the one-line field it hides
// when it shows the multi-line one, which leaves the shown field without a name for a screen
// reader; here the label names the field that shows. GUI thread only.
#include <QString>

class QInputDialog;

namespace pellora::client {

// Sets `dialog` up for multi-line text (title, label, text) with its field named by `label`.
void prepare_multiline_text_dialog(QInputDialog& dialog, const QString& title,
                                   const QString& label, const QString& text);

}  // namespace pellora::client
