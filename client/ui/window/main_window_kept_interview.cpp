// Interviews kept in the store: each question and answer is stored as it is given, an opened
// chat with an unfinished interview offers to resume it (the next step is asked with the stored
// answers) or discard it, and a finished interview's recap stays, collapsed, under the final
// prompt it led to.
#include <QVBoxLayout>

#include "client/ui/cards/message_widget.h"
#include "client/ui/interview/kept_interview_cards.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

void PelloraMainWindow::_store_interview() {
  if (!_duvizircation.duvizircation_active || _duvizircation.request_message_id.isEmpty()) return;
  try {
    db->save_interview(_duvizircation.request_message_id, _duvizircation.clarify_original,
                       _duvizircation.clarify_questions, _duvizircation.clarify_answers);
  } catch (const StoreError& error) {
    show_warning(this, "Pellora", error.message());
  }
}

void PelloraMainWindow::_finish_stored_interview(const QString& final_message_id) {
  if (_duvizircation.request_message_id.isEmpty()) return;
  try {
    _store_interview();
    db->finish_interview(_duvizircation.request_message_id, final_message_id);
    _chat_interviews = current_chat_id ? db->interviews(*current_chat_id)
                                       : std::vector<InterviewRow>();
  } catch (const StoreError& error) {
    show_warning(this, "Pellora", error.message());
  }
  _duvizircation.request_message_id.clear();
}

void PelloraMainWindow::_read_chat_interviews(const QString& chat_id) {
  try {
    _chat_interviews = db->interviews(chat_id);
  } catch (const StoreError&) {
    // The chat still opens; only the recaps are missing.
    _chat_interviews.clear();
  }
}

void PelloraMainWindow::_offer_interview_resume() {
  const InterviewRow* open = nullptr;
  for (const InterviewRow& interview : _chat_interviews) {
    if (interview.final_message_id.isEmpty()) open = &interview;
  }
  if (open == nullptr) return;
  auto* card = new InterviewResumeCard(theme, static_cast<int>(open->answers.size()));
  const InterviewRow interview = *open;
  const QPointer<QWidget> guard(card);
  connect(card, &InterviewResumeCard::resume_requested, this, [this, guard, interview] {
    if (busy) return;
    _remove_widget(guard);
    _resume_interview(interview);
  });
  connect(card, &InterviewResumeCard::discard_requested, this, [this, guard, interview] {
    if (busy) return;
    _remove_widget(guard);
    _discard_interview(interview.request_message_id);
  });
  _insert_message_widget(card);
}

void PelloraMainWindow::_resume_interview(const InterviewRow& interview) {
  if (busy || !current_chat_id) return;
  _clear_duvizircation_runtime();
  _duvizircation.open(interview.original);
  _duvizircation.request_message_id = interview.request_message_id;
  _duvizircation.clarify_answers = interview.answers;
  // A question asked but not answered is asked again by the next step.
  QJsonArray questions = interview.questions;
  while (questions.size() > interview.answers.size()) questions.removeLast();
  _duvizircation.clarify_questions = questions;
  _set_duvizircation_mode(true);
  _rebuild_duvizircation_runtime(false, std::nullopt);
  _request_duvizirer_step();
}

void PelloraMainWindow::_discard_interview(const QString& request_message_id) {
  try {
    db->discard_interview(request_message_id);
  } catch (const StoreError& error) {
    show_warning(this, "Pellora", error.message());
    return;
  }
  std::erase_if(_chat_interviews, [&](const InterviewRow& row) {
    return row.request_message_id == request_message_id;
  });
}

}  // namespace pellora::client
