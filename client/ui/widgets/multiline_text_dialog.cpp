/*
 * Switches a QInputDialog to its multi-line field, then ties the visible label to that field for
 * screen readers.
 */
#include "client/ui/widgets/multiline_text_dialog.h"

#include <QInputDialog>
#include <QLabel>
#include <QPlainTextEdit>

namespace pellora::client {

void prepare_multiline_text_dialog(QInputDialog& dialog, const QString& title,
                                   const QString& label, const QString& text) {
  dialog.setWindowTitle(title);
  dialog.setLabelText(label);
  dialog.setOptions(QInputDialog::UsePlainTextEditForTextInput);
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextValue(text);
  // The label and the field exist once the dialog has laid itself out.
  dialog.ensurePolished();
  dialog.adjustSize();
  auto* field = dialog.findChild<QPlainTextEdit*>();
  // Without a field, only the naming is skipped; title, label and text are already set.
  if (!field) return;
  field->setAccessibleName(label);
  // The label is recognised by its text, as the dialog offers no accessor.
  for (QLabel* shown : dialog.findChildren<QLabel*>()) {
    if (shown->text() == label) shown->setBuddy(field);
  }
}

}  // namespace pellora::client
