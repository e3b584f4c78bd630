#pragma once
// The composer at the foot of the chat page: its text edit, the chip row of the files attached
// to the next message, and the attach, stop, send and clarify buttons. Widgets are owned by their
// Qt parents; the pending attachments are the panel's own.
#include <QList>
#include <QtGlobal>

#include "client/ui/widgets/attachment.h"

class QFrame;
class QHBoxLayout;
class QPushButton;
class QWidget;

namespace pellora::client {

class EnterTextEdit;

struct ComposerPanel {
  QFrame* composer_frame = nullptr;
  QHBoxLayout* composer_host_layout = nullptr;
  QWidget* composer_column = nullptr;
  QFrame* composer_bubble = nullptr;
  QHBoxLayout* attachment_row = nullptr;
  EnterTextEdit* composer = nullptr;
  QPushButton* attach_button = nullptr;
  QPushButton* stop_button = nullptr;
  QPushButton* send_button = nullptr;
  QPushButton* clarify_button = nullptr;

  // Files attached to the next message, in the order they were picked.
  QList<Attachment> pending_attachments;

  // The size of every pending file together.
  qint64 pending_attachment_bytes() const {
    qint64 total = 0;
    for (const Attachment& attachment : pending_attachments) total += attachment.size;
    return total;
  }
};

}  // namespace pellora::client
