// Files attached to the next message: picking them, dropping or pasting them, and the chip row
// above the composer.
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QTimer>

#include "client/ui/access/accessible_names.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/widgets/offered_files.h"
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
  _take_pick(pick_attachments(files, _pending_attachment_bytes()));
}

void PelloraMainWindow::_take_pick(const AttachmentPick& pick) {
  _composer.pending_attachments.append(pick.accepted);
  for (const QString& warning : pick.warnings) show_warning(this, "Pellora", warning);
  _refresh_attachment_row();
}

void PelloraMainWindow::_install_file_drops() {
  setAcceptDrops(true);
  // Queued, like a drop below: a warning's modal box must not open inside the paste or drop
  // (the other program's drag would wait on it).
  connect(_composer.composer, &EnterTextEdit::files_offered, this,
          &PelloraMainWindow::_attach_offered, Qt::QueuedConnection);
}

bool PelloraMainWindow::_can_attach_files() const {
  // Not on the empty page nor during an interview, where no chip row shows and a session
  // start would drop them anyway.
  return _composer.attach_button->isVisibleTo(this) && _composer.attach_button->isEnabled();
}

void PelloraMainWindow::_attach_offered(const QStringList& paths, const QImage& image) {
  if (!_can_attach_files()) return;
  if (!paths.isEmpty()) return _take_pick(pick_attachments(paths, _pending_attachment_bytes()));
  if (image.isNull()) return;
  QStringList taken;
  for (const Attachment& file : _composer.pending_attachments) taken << file.filename;
  const QString name = pasted_image_name(QDateTime::currentDateTime(), taken);
  _take_pick(pick_pasted_image(image, name, _pending_attachment_bytes()));
}

void PelloraMainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (_can_attach_files() && !offered_files(event->mimeData()).empty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void PelloraMainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (_can_attach_files() && !offered_files(event->mimeData()).empty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void PelloraMainWindow::dropEvent(QDropEvent* event) {
  const OfferedFiles offer = offered_files(event->mimeData());
  if (!_can_attach_files() || offer.empty()) return event->ignore();
  event->acceptProposedAction();
  QTimer::singleShot(0, this, [this, offer] { _attach_offered(offer.paths, offer.image); });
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
