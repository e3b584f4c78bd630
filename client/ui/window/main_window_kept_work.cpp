// Work the window keeps through failures: an answer that broke off after text arrived is stored
// with a note saying why, and the note's Retry asks for it again as a new variant; a stored
// card also carries the recap of the interview that led to it.
#include <QJsonValue>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui/access/accessible_names.h"
#include "client/ui/cards/attachment_chips.h"
#include "client/ui/cards/interrupted_note.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/interview/kept_interview_cards.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

void PelloraMainWindow::_decorate_saved_card(MessageWidget* card, const MessageRow& row) {
  if (!row.attachments.isEmpty()) card->add_extra(make_attachment_chips(theme, row.attachments));
  if (const QString reason = interruption_of(row); !reason.isEmpty()) {
    auto* note = new InterruptedNote(theme, reason);
    const QString id = row.id;
    connect(note, &InterruptedNote::retry_requested, this, [this, id] { regenerate_message(id); });
    card->add_extra(note);
  }
  for (const InterviewRow& interview : _chat_interviews) {
    if (!interview.final_message_id.isEmpty() && interview.final_message_id == row.id &&
        !interview.answers.isEmpty()) {
      card->add_extra(new InterviewRecap(theme, interview.answers));
    }
  }
}

std::optional<QString> PelloraMainWindow::_store_user_message(const QString& text,
                                                              const QJsonArray& files) {
  const bool had_chat = current_chat_id.has_value();
  QString message_id;
  std::vector<std::pair<int, QString>> kept_first;
  try {
    db->in_one_transaction([&] {
      const QString chat_id = _ensure_chat();
      // An answer still waiting for "Save again" goes in before the question that follows it.
      kept_first = _store_unsaved_answers_of(chat_id);
      _maybe_title_chat(text);
      message_id = db->add_message(chat_id, "user", text);
      if (!files.isEmpty()) db->set_message_attachments(message_id, files);
    });
  } catch (const StoreError& error) {
    if (!had_chat) {
      // The chat was never stored: back to the draft it was.
      const std::optional<QString> draft = std::exchange(current_chat_id, std::nullopt);
      _top_bar.chat_title->setText(NEW_CHAT_TITLE);
      if (draft) _refresh_chat_row(*draft);
    }
    show_warning(this, "Pellora", error.message());
    return std::nullopt;
  }
  _unsaved_answers_stored(kept_first);
  _refresh_open_chat_row();  // the message moves its chat up the list
  return message_id;
}

bool PelloraMainWindow::_replace_saved_card(const MessageRow& row) {
  for (int i = 0; i < _conversation.messages_layout->count(); ++i) {
    auto* old = qobject_cast<MessageWidget*>(_conversation.messages_layout->itemAt(i)->widget());
    if (old == nullptr || old->message_id() != row.id) continue;
    MessageWidget* card = _build_saved_card(row);
    _remove_widget(old);
    _conversation.messages_layout->insertWidget(i, card);
    card->show();
    _schedule_realize();
    return true;
  }
  return false;
}

bool PelloraMainWindow::_keep_interrupted_answer(const QString& reason) {
  _flush_stream_text();
  if (_stream.stream_text.trimmed().isEmpty()) return false;
  const bool chat_open =
      current_chat_id && _stream.stream_chat_id && *current_chat_id == *_stream.stream_chat_id;
  if (!chat_open) return false;
  const QString model = _stream.stream_context.value("model").toString();
  std::optional<QString> regenerate;
  if (const QJsonValue id = _stream.stream_context.value("regenerate_message_id"); id.isString()) {
    regenerate = id.toString();
  }
  QString message_id;
  try {
    message_id = db->add_interrupted_answer(*current_chat_id, regenerate, _stream.stream_text,
                                            model, reason);
  } catch (const StoreError& error) {
    // The text stays on screen, finished, with "Save again"; the error card with its Retry
    // follows it.
    if (_stream.stream_widget) {
      _stream.stream_widget->finish_stream();
      _keep_unsaved_answer(UnsavedAnswer{.chat_id = *current_chat_id,
                                         .regenerate_message_id = regenerate,
                                         .text = _stream.stream_text,
                                         .model = model,
                                         .interrupted_reason = reason,
                                         .refusal = error.message()},
                           _stream.stream_widget);
    }
    _stream.stream_widget = nullptr;
    show_warning(this, "Pellora", error.message());
    return false;
  }
  _remove_widget(_stream.stream_widget);
  _stream.stream_widget = nullptr;
  if (const auto row = db->message(message_id)) {
    // A regenerated answer's card is replaced where it stands; the rest of the chat (and a
    // session running beside it) stays as it is.
    if (!regenerate || !_replace_saved_card(*row)) _render_saved_message(*row);
  }
  const QList<Attachment> attachments = _stream.stream_context_attachments;
  for (auto* card : _conversation.scroll_content->findChildren<MessageWidget*>()) {
    if (card->message_id() != message_id) continue;
    announce(card, InterruptedNote::text_for(reason));
    // While the files are still in memory, Retry sends them again, as the error card's would.
    if (attachments.isEmpty()) continue;
    for (auto* note : card->findChildren<InterruptedNote*>()) {
      disconnect(note, &InterruptedNote::retry_requested, this, nullptr);
      connect(note, &InterruptedNote::retry_requested, this, [this, message_id, attachments] {
        if (busy) return;
        if (const auto row = db->message(message_id)) {
          _start_chat_stream(attachments, message_id, row->sequence - 1);
        }
      });
    }
  }
  return true;
}

}  // namespace pellora::client
