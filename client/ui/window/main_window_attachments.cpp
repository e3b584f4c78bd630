// Files attached to the next message: picking them and the chip row above the composer.
#include <QHBoxLayout>
#include <QLayoutItem>
#include <QLabel>
#include <QPushButton>

#include "client/ui/access/accessible_names.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/widgets/plain_text.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {
namespace {

constexpr char ATTACH_DIALOG_TITLE[] = "Attach files for this message";
constexpr char ATTACH_DIALOG_FILTER[] =
    "Supported files (*.pdf *.png *.jpg *.jpeg *.webp *.gif *.doc *.docx *.rtf *.odt *.txt *.md "
    "*.json *.html *.xml *.ppt *.pptx *.csv *.xls *.xlsx);;All files (*.*)";

}  // namespace

qint64 PelloraMainWindow::_pending_attachment_bytes() const {
  return _composer.pending_attachment_bytes();
}

void PelloraMainWindow::attach_files() {
  const QStringList files =
      get_open_file_names(this, ATTACH_DIALOG_TITLE, QString(), ATTACH_DIALOG_FILTER);
  if (files.isEmpty()) return;
  const AttachmentPick pick = pick_attachments(files, _pending_attachment_bytes());
  _composer.pending_attachments.append(pick.accepted);
  for (const QString& warning : pick.warnings) show_warning(this, "Pellora", warning);
  _refresh_attachment_row();
}

void PelloraMainWindow::_refresh_attachment_row() {
  while (QLayoutItem* item = _composer.attachment_row->takeAt(0)) {
    // Deferred: the chip whose click led here is still inside its own signal.
    if (QWidget* chip = item->widget()) {
      chip->hide();
      chip->deleteLater();
    }
    delete item;
  }
  for (int position = 0; position < _composer.pending_attachments.size(); ++position) {
    // A file name shows as it is spelled: an "&" in it is no shortcut.
    auto* chip =
        new QPushButton(plain_button_text(_composer.pending_attachments[position].filename) +
                        QString::fromUtf8("  \u00D7"));
    chip->setToolTip("Remove attachment");
    name_attachment_chip(chip, _composer.pending_attachments[position].filename);
    connect(chip, &QPushButton::clicked, this, [this, position] { _remove_attachment(position); });
    _composer.attachment_row->addWidget(chip);
  }
  // A follow-up question does not carry them again; say so where they are chosen.
  if (!_composer.pending_attachments.isEmpty()) {
    auto* note = new QLabel(QString::fromLatin1(FILES_THIS_MESSAGE_ONLY));
    note->setObjectName("Muted");
    note->setTextFormat(Qt::PlainText);
    _composer.attachment_row->addWidget(note);
  }
  _composer.attachment_row->addStretch();
}

void PelloraMainWindow::_remove_attachment(int position) {
  if (position < 0 || position >= _composer.pending_attachments.size()) return;
  _composer.pending_attachments.removeAt(position);
  _refresh_attachment_row();
}

}  // namespace pellora::client
