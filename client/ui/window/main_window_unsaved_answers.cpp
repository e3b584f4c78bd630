// Answers the local store could not keep (a full disk): the card stays on screen with a note,
// "Save again" retries the store, "Copy" takes the text. They are kept in memory through chat
// switches, and the next message of their chat stores them first, so the chat keeps its order.
// Their credits are charged when "done" arrives; a charge the store refused then is taken in the
// transaction that finally stores the answer, never twice and never lost.
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonValue>
#include <QVBoxLayout>

#include "client/core/markdown_text.h"
#include "client/ui/access/accessible_names.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/cards/unsaved_note.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

// Takes over an answer the store refused and gives it the next key, by which its note's buttons
// find it later. The key and the reason are copied out before the move, because the answer must
// not be read afterwards. Without a card the answer is still kept, only no note is shown;
// _show_unsaved_answers can build a card for it.
void PelloraMainWindow::_keep_unsaved_answer(UnsavedAnswer answer, MessageWidget* card) {
  answer.key = _unsaved.next_key++;
  answer.card = card;
  const int key = answer.key;
  const QString reason = answer.refusal;
  _unsaved.answers.push_back(std::move(answer));
  if (card != nullptr) _add_unsaved_note(card, key, reason);
}

// The buttons hold the key, not a pointer into the list: the list's elements move when it grows or
// loses an entry. Once the answer is stored its key finds nothing, so a late click does nothing.
void PelloraMainWindow::_add_unsaved_note(MessageWidget* card, int key, const QString& reason) {
  auto* note = new UnsavedNote(theme, reason);
  connect(note, &UnsavedNote::save_requested, this, [this, key] { _save_unsaved_answer(key); });
  connect(note, &UnsavedNote::copy_requested, this, [this, key] {
    if (const UnsavedAnswer* answer = _unsaved.find(key)) {
      QGuiApplication::clipboard()->setText(
          card_copy_text("assistant", answer->text, answer->sources));
    }
  });
  card->add_extra(note);
  announce(card, UnsavedNote::text_for(reason));
}

// Writes one answer and returns the id of the message that now holds it: a new id, or the
// regenerated message's own id for a variant. A StoreError passes to the caller, and the list in
// memory is not touched here.
QString PelloraMainWindow::_store_answer(const UnsavedAnswer& answer) {
  QString message_id;
  db->in_one_transaction([&] {
    // Tested first, because a broken-off answer may also be a regeneration; its optional message
    // id is handed on with it.
    if (!answer.interrupted_reason.isEmpty()) {
      message_id = db->add_interrupted_answer(answer.chat_id, answer.regenerate_message_id,
                                              answer.text, answer.model, answer.interrupted_reason);
    } else if (answer.regenerate_message_id) {
      db->add_variant(*answer.regenerate_message_id, answer.text, answer.model, answer.sources,
                      answer.notice);
      message_id = *answer.regenerate_message_id;
    } else {
      message_id = db->add_message(answer.chat_id, "assistant", answer.text, answer.model,
                                   answer.sources, std::nullopt, answer.notice);
    }
    // The amount is a change to the balance, not a new balance: 2.5 unpaid credits are passed as
    // -2.5. Being in the same transaction, the charge and the answer are kept or undone together.
    if (answer.unpaid_credits > 0) db->update_credits(user_id, -answer.unpaid_credits);
  });
  return message_id;
}

// Swaps the card with the note for the stored message's card. Nothing is drawn when another chat
// is open, since the stored row is there to be read when its chat is opened.
void PelloraMainWindow::_show_stored_answer(const UnsavedAnswer& answer,
                                            const QString& message_id) {
  const bool shown = current_chat_id && *current_chat_id == answer.chat_id;
  if (!shown) return;
  const std::optional<MessageRow> row = db->message(message_id);
  if (!row) return _remove_widget(answer.card);
  if (answer.regenerate_message_id) {
    // The answer's own card takes the new variant; the stand-in goes.
    _replace_saved_card(*row);
    _remove_widget(answer.card);
    return;
  }
  // The position is read while the old card is still in the layout. A card at index 5 gives its
  // place to the new one at 5; -1 means there is no card to replace, and the new one goes in
  // through _insert_message_widget.
  const int index = answer.card ? _conversation.messages_layout->indexOf(answer.card) : -1;
  MessageWidget* card = _build_saved_card(*row);
  _remove_widget(answer.card);
  if (index >= 0) {
    _conversation.messages_layout->insertWidget(index, card);
    card->show();
    _schedule_realize();
  } else {
    _insert_message_widget(card);
  }
}

// Retries one answer on "Save again". A refusal leaves it in the list, with the new reason on the
// entry and on its note, so it can be tried again.
void PelloraMainWindow::_save_unsaved_answer(int key) {
  UnsavedAnswer* answer = _unsaved.find(key);
  if (answer == nullptr) return;
  QString message_id;
  try {
    message_id = _store_answer(*answer);
  } catch (const StoreError& error) {
    answer->refusal = error.message();
    if (answer->card) {
      for (auto* note : answer->card->findChildren<UnsavedNote*>())
        note->set_reason(error.message());
    }
    show_warning(this, "Pellora", error.message());
    return;
  }
  // A copy, because erasing the entry would leave the pointer from find() dangling while the card
  // is still to be swapped.
  const UnsavedAnswer stored = *answer;
  std::erase_if(_unsaved.answers, [key](const UnsavedAnswer& a) { return a.key == key; });
  _refresh_credit_label();
  _show_stored_answer(stored, message_id);
}

// Builds new cards for the chat's kept answers, in the order they were refused. The empty message
// id marks them as not stored, so a theme redraw keeps these widgets instead of rebuilding them
// from the store.
void PelloraMainWindow::_show_unsaved_answers(const QString& chat_id) {
  for (UnsavedAnswer& answer : _unsaved.answers) {
    if (answer.chat_id != chat_id) continue;
    auto* card =
        new MessageWidget(theme, QString(), "assistant", answer.text, answer.model, answer.sources);
    // From here on a successful save replaces this card, not the one shown before the chat switch.
    answer.card = card;
    _add_unsaved_note(card, answer.key, answer.refusal);
    _insert_message_widget(card);
  }
}

// Only writes, and returns each key with its message id; the entries stay in the list until
// _unsaved_answers_stored gets these pairs.
std::vector<std::pair<int, QString>> PelloraMainWindow::_store_unsaved_answers_of(
    const QString& chat_id) {
  std::vector<std::pair<int, QString>> stored;
  for (const UnsavedAnswer& answer : _unsaved.answers) {
    if (answer.chat_id == chat_id) stored.emplace_back(answer.key, _store_answer(answer));
  }
  return stored;
}

void PelloraMainWindow::_unsaved_answers_stored(
    const std::vector<std::pair<int, QString>>& stored) {
  for (const auto& [key, message_id] : stored) {
    // Looked up afresh for each pair, since every erase shifts the entries behind it.
    const UnsavedAnswer* answer = _unsaved.find(key);
    if (answer == nullptr) continue;
    const UnsavedAnswer done = *answer;
    std::erase_if(_unsaved.answers, [key](const UnsavedAnswer& a) { return a.key == key; });
    _show_stored_answer(done, message_id);
  }
  if (!stored.empty()) _refresh_credit_label();
}

}  // namespace pellora::client
