// Answers in the conversation: sending, the live answer card, stop, the stored result, the
// error card with Retry, editing a sent message, regenerating an answer and its variants.
//
// The live card is held through a QPointer (stream_widget), so a card removed under a running
// stream (a cleared message area) is never touched again. A theme change while busy does not
// reload the chat at once; the shell puts the reload off until the busy state ends.
#include <QComboBox>
#include <QJsonArray>
#include <QJsonValue>
#include <QPushButton>
#include <QTimer>
#include <utility>

#include "client/core/answer_notice.h"
#include "client/core/history_window.h"
#include "client/core/request_workers.h"
#include "client/core/user_texts.h"
#include "client/ui/access/accessible_names.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

namespace {
// Read out when an answer has finished; the keyboard focus stays where it is.
const QString ANSWER_FINISHED = QStringLiteral("Pellora AI has finished answering.");
}  // namespace

namespace {

// What a failed stream needs to be sent again by its error card's Retry.
struct RetryContext {
  QList<Attachment> attachments;
  std::optional<QString> regenerate_message_id;
  std::optional<qint64> history_through;
};

// A store failure (a full disk, a locked file) is shown, never thrown through the event loop.
void show_store_error(QWidget* parent, const StoreError& error) {
  show_warning(parent, "Pellora", error.message());
}

}  // namespace

void PelloraMainWindow::send_message() {
  if (busy) return;
  const QString text = _composer.composer->toPlainText().trimmed();
  if (text.isEmpty() && _composer.pending_attachments.isEmpty()) return;
  const QString stored = text.isEmpty() ? QString::fromUtf8(ATTACHMENTS_ONLY_TEXT) : text;
  // Not stored: nothing was sent, and the composer and the pending files stay for another try.
  QJsonArray files;
  for (const Attachment& file : _composer.pending_attachments) {
    files.append(QJsonObject{{"name", file.filename},
                             {"size", static_cast<double>(file.size)},
                             {"type", file.mime_type}});
  }
  const std::optional<QString> message_id = _store_user_message(stored, files);
  if (!message_id) return;
  try {
    if (const auto row = db->message(*message_id)) _render_saved_message(*row);
  } catch (const StoreError& error) {
    show_store_error(this, error);
  }
  const QList<Attachment> attachments = _composer.pending_attachments;
  _composer.pending_attachments.clear();
  _refresh_attachment_row();
  _composer.composer->clear();
  _start_chat_stream(attachments);
}

void PelloraMainWindow::_start_chat_stream(const QList<Attachment>& attachments,
                                           const std::optional<QString>& regenerate_message_id,
                                           std::optional<qint64> history_through) {
  if (busy || !current_chat_id) return;
  QJsonArray history;
  QString chat_style;
  try {
    // Only the recent part the backend accepts goes out, so a long chat stays answerable.
    history = recent_history(db->history_for_api(*current_chat_id, history_through));
    if (const auto chat = db->chat(*current_chat_id)) chat_style = chat->answer_style;
  } catch (const StoreError& error) {
    show_store_error(this, error);
    return;
  }
  if (history.isEmpty()) return;

  QString model = _selected_model();
  if (model.isEmpty()) model = QString::fromLatin1(FALLBACK_MODEL);
  QString length = _selected_response_length();
  if (length.isEmpty()) length = QString::fromLatin1(FALLBACK_RESPONSE_LENGTH);
  QJsonArray files;
  for (const Attachment& attachment : attachments) files.append(attachment.api_dict());
  QJsonObject body{{"messages", history},
                   {"model", model},
                   {"web_search", _top_bar.web_toggle->isChecked()},
                   {"response_length", length},
                   {"attachments", files}};
  add_user_texts(body, settings.value("about_you"),
                 effective_answer_style(chat_style, settings.value("answer_style")));

  _set_busy(true, /*show_stop=*/true);
  QJsonObject context{{"model", model}};
  if (regenerate_message_id) context["regenerate_message_id"] = *regenerate_message_id;
  if (history_through) context["history_through"] = static_cast<double>(*history_through);
  _stream.begin(context, attachments, current_chat_id);

  auto* card = new MessageWidget(theme, QString(), "assistant", QString(), model, {}, {}, 0,
                                 /*loading=*/true);
  _stream.stream_widget = card;
  _insert_message_widget(card);

  auto* worker = new StreamRequestThread(_backend_url(u"/chat/stream"), _headers(), body, this);
  _stream.current_stream = worker;
  connect(worker, &StreamRequestThread::started_stream, this, [this](const QString&) {
    if (_stream.stream_widget) _stream.stream_widget->begin_stream();
  });
  connect(worker, &StreamRequestThread::delta, this, &PelloraMainWindow::_stream_delta);
  connect(worker, &StreamRequestThread::completed, this, &PelloraMainWindow::_stream_completed);
  connect(worker, &StreamRequestThread::failed, this, &PelloraMainWindow::_stream_failed);
  connect(worker, &QThread::finished, this, &PelloraMainWindow::_stream_thread_finished);
  // Connected last, so _stream_thread_finished still sees the worker.
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

void PelloraMainWindow::_stream_delta(const QString& text) {
  if (!_stream.add_delta(text)) return;
  QTimer::singleShot(STREAM_FLUSH_MS, this, &PelloraMainWindow::_flush_stream_text);
}

void PelloraMainWindow::_flush_stream_text() {
  const QString piece = _stream.take_unshown();
  if (piece.isEmpty()) return;
  if (_stream.stream_widget) _stream.stream_widget->append_delta(piece);
  _follow_latest();
}

void PelloraMainWindow::_stream_completed(const QJsonObject& result) {
  _hold_place_if_reading();
  const bool stopped = result.value("stopped").toBool(false);
  const QJsonValue listed = result.value("sources");
  // What a stop keeps is stored without sources.
  const QJsonArray sources = !stopped && listed.isArray() ? listed.toArray() : QJsonArray();
  const QJsonValue incomplete = result.value("incomplete");
  const QString notice =
      !stopped && incomplete.isString() ? incomplete_notice(incomplete.toString()) : QString();
  _flush_stream_text();

  const bool blank = _stream.stream_text.trimmed().isEmpty();
  // Only the chat that asked receives the answer; a deleted chat receives nothing.
  const bool chat_open =
      current_chat_id && _stream.stream_chat_id && *current_chat_id == *_stream.stream_chat_id;
  const bool storing = !blank && chat_open;
  // A card about to be replaced by the stored one is not rendered first: a long answer's
  // Markdown would otherwise be laid out twice.
  if (_stream.stream_widget && !storing) {
    _stream.stream_widget->finish_stream();
    announce(_stream.stream_widget, ANSWER_FINISHED);
  }
  const QString model = _stream.stream_context.value("model").toString();
  const QJsonValue regenerate = _stream.stream_context.value("regenerate_message_id");
  bool stored = false;
  std::optional<QString> refused;  // the store's sentence, when it could not keep the answer
  try {
    if (stopped && blank) {
      _remove_widget(_stream.stream_widget);
      _stream.stream_widget = nullptr;
    } else if (storing) {
      if (regenerate.isString()) {
        db->add_variant(regenerate.toString(), _stream.stream_text, model, sources, notice);
        stored = true;
        _stream.stream_widget = nullptr;  // the reload replaces every card, the live one included
        load_chat(*current_chat_id);
        for (auto* card : _conversation.scroll_content->findChildren<MessageWidget*>()) {
          if (card->message_id() == regenerate.toString()) announce(card, ANSWER_FINISHED);
        }
      } else {
        const QString message_id =
            db->add_message(*current_chat_id, "assistant", _stream.stream_text, model, sources,
                            std::nullopt, notice);
        stored = true;
        const int live_height = _stream.stream_widget ? _stream.stream_widget->height() : 0;
        _remove_widget(_stream.stream_widget);
        _stream.stream_widget = nullptr;
        if (const auto row = db->message(message_id)) {
          MessageWidget* stored = _render_saved_message(*row);
          // Until it is built the stored card stands in at the live card's height, not at an
          // estimate: a reader inside a long answer keeps their line, and a short estimate
          // cannot pull the view's end up to them and make them follow it again.
          if (live_height > 0 && !stored->is_built()) stored->setFixedHeight(live_height);
          announce(stored, ANSWER_FINISHED);
        }
      }
    }
  } catch (const StoreError& error) {
    // The live card stays, finished, with the text; the busy state still ends.
    if (_stream.stream_widget) _stream.stream_widget->finish_stream(sources);
    if (storing && !stored) refused = error.message();
    show_store_error(this, error);
  }
  const double credits = result.value("credits_used").toDouble(0.0);
  bool paid = true;
  try {
    // A "done" line is paid for even when nothing could be stored; a stop reports 0.
    _deduct_credits(credits);
  } catch (const StoreError& error) {
    paid = false;
    // One warning for a store that refused both: the charge waits with the unsaved answer.
    if (!refused) show_store_error(this, error);
  }
  if (refused && _stream.stream_widget) {
    // Kept in memory with "Save again" and "Copy" until the store takes it.
    std::optional<QString> variant_of;
    if (regenerate.isString()) variant_of = regenerate.toString();
    _keep_unsaved_answer(UnsavedAnswer{.chat_id = *current_chat_id,
                                       .regenerate_message_id = variant_of,
                                       .text = _stream.stream_text,
                                       .model = model,
                                       .sources = sources,
                                       .notice = notice,
                                       .unpaid_credits = !paid && credits > 0 ? credits : 0.0,
                                       .refusal = *refused},
                         _stream.stream_widget);
  }
  _end_busy();
}

void PelloraMainWindow::_stream_failed(const QString& message) {
  _hold_place_if_reading();
  // What arrived before the failure stays, as a stop keeps it; nothing is charged without "done".
  if (_keep_interrupted_answer(message)) return _end_busy();
  _remove_widget(_stream.stream_widget);
  _stream.stream_widget = nullptr;
  _stream.stream_text.clear();
  _stream.drop_unshown();

  auto* card = new MessageWidget(theme, QString(), "assistant", message, QString(), {}, {}, 0,
                                 /*loading=*/false, /*error=*/true);
  RetryContext retry{_stream.stream_context_attachments, std::nullopt, std::nullopt};
  if (const QJsonValue id = _stream.stream_context.value("regenerate_message_id"); id.isString()) {
    retry.regenerate_message_id = id.toString();
  }
  if (const QJsonValue through = _stream.stream_context.value("history_through");
      through.isDouble()) {
    retry.history_through = static_cast<qint64>(through.toDouble());
  }
  const QPointer<MessageWidget> guard(card);
  connect(card, &MessageWidget::retry_requested, this, [this, guard, retry] {
    _remove_widget(guard);
    _start_chat_stream(retry.attachments, retry.regenerate_message_id, retry.history_through);
  });
  _insert_message_widget(card);
  _end_busy();
}

void PelloraMainWindow::_stream_thread_finished() {
  // An older worker may still be ending after a newer stream has started: leave that one.
  if (_stream.current_stream && _stream.current_stream == sender())
    _stream.current_stream = nullptr;
}

void PelloraMainWindow::_end_busy() {
  _stream.end();
  _refresh_open_chat_row();  // a stored answer moves its chat up the list
  _set_busy(false);
  _follow_latest();
  _follow.stop_holding();
}

void PelloraMainWindow::stop_stream() {
  if (_stream.current_stream) _stream.current_stream->stop();
}

void PelloraMainWindow::edit_message(const QString& message_id) {
  if (busy) return;
  const auto row = db->message(message_id);
  if (!row) return;
  bool accepted = false;
  const QString text = get_multiline_text(this, "Edit message", "Message", row->content, &accepted);
  const QString trimmed = text.trimmed();
  if (!accepted || trimmed.isEmpty() || trimmed == row->content) return;
  // The dialog ran its own event loop: a stream may have begun meanwhile.
  if (busy) return;
  std::optional<std::pair<QString, qint64>> edited;
  try {
    edited = db->edit_user_message_and_trim(message_id, trimmed);
  } catch (const StoreError& error) {
    show_store_error(this, error);
    return;
  }
  if (!edited) return;
  // Answers that waited for "Save again" followed what the edit removed: they go with it.
  std::erase_if(_unsaved.answers,
                [&](const UnsavedAnswer& answer) { return answer.chat_id == edited->first; });
  load_chat(edited->first);
  _start_chat_stream({}, std::nullopt, edited->second);
}

void PelloraMainWindow::regenerate_message(const QString& message_id) {
  if (busy) return;
  const auto row = db->message(message_id);
  if (!row || row->role != "assistant") return;
  _start_chat_stream({}, message_id, row->sequence - 1);
}

void PelloraMainWindow::change_variant(const QString& message_id, int index) {
  if (busy) return;
  try {
    db->set_active_variant(message_id, index);
  } catch (const StoreError& error) {
    show_store_error(this, error);
    return;
  }
  if (current_chat_id) load_chat(*current_chat_id);
}

}  // namespace pellora::client
