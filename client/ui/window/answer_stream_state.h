#pragma once
// The running answer stream: its worker, its live card, the text gathered so far, what storing
// and retrying its result needs, and the text received but not yet shown on the live card.
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <optional>
#include <utility>

#include "client/ui/widgets/attachment.h"

namespace pellora::client {

class MessageWidget;
class StreamRequestThread;

class AnswerStreamState {
 public:
  QPointer<StreamRequestThread> current_stream;
  QPointer<MessageWidget> stream_widget;
  QString stream_text;
  QJsonObject stream_context;                    // regenerate_message_id, model, history_through
  QList<Attachment> stream_context_attachments;  // the "attachments" of the stream context
  // The chat the running stream answers; its result is stored only while that chat is open.
  std::optional<QString> stream_chat_id;

  // A stream starts for `chat_id`, with what storing and retrying its result needs.
  void begin(QJsonObject context, QList<Attachment> attachments, std::optional<QString> chat_id) {
    stream_text.clear();
    drop_unshown();
    stream_context = std::move(context);
    stream_context_attachments = std::move(attachments);
    stream_chat_id = std::move(chat_id);
  }
  // The stream has ended: its live card, context and held text go (its worker may still be
  // finishing and its gathered text stays until the next stream).
  void end();
  // A delta arrived: it joins the gathered text and waits for the live card's next frame. True
  // when no frame is queued for it yet (the caller queues one, and it counts as queued).
  bool add_delta(const QString& text) {
    stream_text += text;
    _unshown += text;
    return !std::exchange(_flush_queued, true);
  }
  // The queued frame: hands over the text held for it.
  QString take_unshown() {
    _flush_queued = false;
    return std::exchange(_unshown, QString());
  }
  // Drops held text, when the live card goes away or a new stream starts.
  void drop_unshown() { _unshown.clear(); }

 private:
  // Text received but not yet shown: the live card takes it in one piece per frame, so a burst
  // of small deltas costs one layout instead of one each.
  QString _unshown;
  bool _flush_queued = false;
};

}  // namespace pellora::client
