// The search box while an older store's message index is built in the background: it says how
// far the build got, and once every message is in, a query already typed finds messages too.
#include <QLineEdit>
#include <QTimer>

#include "client/core/message_index_builder.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

namespace {

QString preparing_text(int percent) {
  return QString::fromUtf8("Preparing search… (%1 %)").arg(percent);
}

}  // namespace

void PelloraMainWindow::_watch_message_index() {
  if (db->message_index_ready()) return;
  QLineEdit* box = _sidebar.search_box;
  const QString resting = box->placeholderText();
  box->setPlaceholderText(preparing_text(db->message_index_percent()));
  // Started once the window is up, so the first paint does not share the disk with it.
  QTimer::singleShot(0, this, [this, box, resting] {
    MessageIndexBuilder* builder = db->start_message_index();
    if (!builder || builder->ready()) {
      box->setPlaceholderText(resting);
      return;
    }
    connect(builder, &MessageIndexBuilder::progressed, box, [box](int percent) {
      if (percent < 100) box->setPlaceholderText(preparing_text(percent));
    });
    connect(builder, &MessageIndexBuilder::finished, this, [this, box, resting] {
      box->setPlaceholderText(resting);
      if (!box->text().trimmed().isEmpty()) _load_chats();
    });
    // The build stopped on a store failure: titles stay searchable, the next start tries again.
    connect(builder, &MessageIndexBuilder::failed, this, [box, resting](const QString& detail) {
      qWarning("Building the message search index stopped: %s", detail.toUtf8().constData());
      box->setPlaceholderText(resting);
    });
    // It may have finished between the check above and the connections.
    if (builder->ready()) {
      box->setPlaceholderText(resting);
      if (!box->text().trimmed().isEmpty()) _load_chats();
    }
  });
}

}  // namespace pellora::client
