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
  // Until every message is in the index, search finds titles only.
  set_message_search_available(false);
  QLineEdit* box = _sidebar.search_box;
  const QString resting = box->placeholderText();
  box->setPlaceholderText(preparing_text(db->message_index_percent()));
  // Started once the window is up, so the first paint does not share the disk with it.
  QTimer::singleShot(0, this, [this, box, resting] {
    MessageIndexBuilder* builder = db->start_message_index();
    const auto ready = [this, box, resting] {
      box->setPlaceholderText(resting);
      set_message_search_available(true);
      if (!box->text().trimmed().isEmpty()) _search_text_changed(box->text());
    };
    if (!builder || builder->ready()) return ready();
    connect(builder, &MessageIndexBuilder::progressed, box, [box](int percent) {
      if (percent < 100) box->setPlaceholderText(preparing_text(percent));
    });
    connect(builder, &MessageIndexBuilder::finished, this, ready);
    // The build stopped on a store failure: titles stay searchable, the next start tries again.
    connect(builder, &MessageIndexBuilder::failed, this, [box, resting](const QString& detail) {
      qWarning("Building the message search index stopped: %s", detail.toUtf8().constData());
      box->setPlaceholderText(resting);
    });
    // It may have finished between the check above and the connections.
    if (builder->ready()) ready();
  });
}

}  // namespace pellora::client
