// The duvizircation session: the request clarified one question at a time over POST /clarify,
// the question, answer, recap and final-prompt cards, going back, restarting, copying and
// sending the final prompt.
//
// The session lives in memory and its questions and answers are kept in the store as they are
// given (main_window_kept_interview.cpp); the store also sees the sent prompt and the credits
// of each step. A step's answer is matched to its session by its number and
// to its loading card through a QPointer, so a reload in the middle of a step (which closes the
// session) never lets the late answer touch a card that left with the message list; the busy
// state always ends with the step.
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonValue>
#include <QPushButton>
#include <QTextEdit>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "client/core/json_text.h"
#include "client/core/request_workers.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {
namespace {

// The step request with its members, and those of each answer record, in the order the backend
// is promised; QJsonObject would sort them by key.
QByteArray clarify_step_body(const QString& original, const QJsonArray& answers, bool force_more,
                             const QString& model, const QString& about_user) {
  QStringList records;
  for (const QJsonValue& entry : answers) {
    const QJsonObject record = entry.toObject();
    QList<std::pair<QString, QString>> members;
    for (const char* key : {"question", "answer", "topic", "question_type"}) {
      members.append({QString::fromLatin1(key), json_text(record.value(QLatin1String(key)))});
    }
    records.append(json_object_text(members));
  }
  QList<std::pair<QString, QString>> members{
      {"original_question", json_text(QJsonValue(original))},
      {"answers", "[" + records.join(", ") + "]"},
      {"force_more", force_more ? QStringLiteral("true") : QStringLiteral("false")},
      {"model", json_text(QJsonValue(model))},
  };
  // Only when set, so without it the body is what it always was.
  if (const QString about = about_user.trimmed(); !about.isEmpty()) {
    members.append({"about_user", json_text(QJsonValue(about))});
  }
  return json_object_text(members).toUtf8();
}

// A member read "as text": strings as they are, numbers and flags as their JSON text.
QString as_text(const QJsonValue& value, const QString& fallback = {}) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Double:
      return QString::number(value.toDouble(), 'g', 17);
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Undefined:
      return fallback;
    default:
      return QString();
  }
}

// A member's truth value the way a JSON reader in a dynamic language sees it.
bool truth_value(const QJsonValue& value, bool missing) {
  switch (value.type()) {
    case QJsonValue::Undefined:
      return missing;
    case QJsonValue::Null:
      return false;
    case QJsonValue::Bool:
      return value.toBool();
    case QJsonValue::Double:
      return value.toDouble() != 0.0;
    case QJsonValue::String:
      return !value.toString().isEmpty();
    case QJsonValue::Array:
      return !value.toArray().isEmpty();
    case QJsonValue::Object:
      return !value.toObject().isEmpty();
  }
  return missing;
}

// A whole number from a number or a numeric text; nullopt when it is neither.
std::optional<qint64> whole_number(const QJsonValue& value) {
  if (value.isDouble()) {
    // Clamped first: converting a double outside qint64's range is undefined.
    const double number = value.toDouble();
    if (!std::isfinite(number)) return std::nullopt;
    return static_cast<qint64>(std::clamp(number, -1e15, 1e15));
  }
  if (value.isString()) {
    bool ok = false;
    const qint64 number = value.toString().trimmed().toLongLong(&ok);
    if (ok) return number;
  }
  return std::nullopt;
}

void show_store_error(QWidget* parent, const StoreError& error) {
  show_warning(parent, "Pellora", error.message());
}

}  // namespace

QJsonObject PelloraMainWindow::duvizirer_question_record(const QJsonObject& result,
                                                         qsizetype answers_so_far) {
  const QJsonValue options = result.value("options");
  const QJsonValue number = result.value("question_number");
  qint64 question_number = static_cast<qint64>(answers_so_far) + 1;
  if (!number.isUndefined()) question_number = whole_number(number).value_or(0);
  if (question_number <= 0) question_number = 1;
  qint64 maximum = whole_number(result.value("maximum_questions")).value_or(0);
  if (maximum <= 0) maximum = 10;
  return QJsonObject{
      {"question", as_text(result.value("question"))},
      {"options", options.isArray() ? options.toArray() : QJsonArray()},
      {"allows_custom", truth_value(result.value("allows_custom"), true)},
      {"reason", as_text(result.value("reason"))},
      {"topic", as_text(result.value("topic"))},
      {"question_type", as_text(result.value("question_type"), QStringLiteral("open_text"))},
      {"question_number", static_cast<double>(question_number)},
      {"maximum_questions", static_cast<double>(maximum)},
  };
}

void PelloraMainWindow::start_duvizircation() {
  if (busy) return;
  const QString text = _composer.composer->toPlainText().trimmed();
  if (text.isEmpty()) {
    show_information(this, "Pellora", "Type the request you want Pellora to improve first.");
    return;
  }
  // Not stored: the composer keeps the request for another try.
  const std::optional<QString> stored = _store_user_message(text);
  if (!stored) return;
  const QString request_id = *stored;
  try {
    if (const auto row = db->message(request_id)) _render_saved_message(*row);
  } catch (const StoreError& error) {
    show_store_error(this, error);
  }
  _composer.composer->clear();
  // A duvizircation never carries files; the final prompt is sent without any.
  _composer.pending_attachments.clear();
  _refresh_attachment_row();

  _clear_duvizircation_runtime();
  _duvizircation.open(text);
  _duvizircation.request_message_id = request_id;
  _set_duvizircation_mode(true);
  _store_interview();
  _request_duvizirer_step();
}

void PelloraMainWindow::_set_duvizircation_mode(bool on) {
  if (!on && _duvizircation.duvizircation_active) _duvizircation.next_session();
  _duvizircation.duvizircation_active = on;
  _composer.composer_frame->setVisible(!on);
}

void PelloraMainWindow::_request_duvizirer_step(bool force_more) {
  if (busy || !_duvizircation.duvizircation_active) return;
  _set_busy(true);

  MessageWidget* card = make_duvizirer_loading_card(theme);
  _duvizircation.clarify_runtime_widgets.append(card);
  _insert_message_widget(card);

  auto* worker = new JsonRequestThread("POST", _backend_url(u"/clarify"), _headers(), std::nullopt,
                                       CLARIFY_STEP_TIMEOUT_SECONDS, this);
  worker->set_body(
      clarify_step_body(_duvizircation.clarify_original, _duvizircation.clarify_answers, force_more,
                        QString::fromLatin1(DUVIZIRER_MODEL), settings.value("about_you")));
  worker->set_timeout(std::chrono::milliseconds(_duvizircation.clarify_step_timeout_ms));
  _duvizircation.clarify_request = worker;
  const QPointer<MessageWidget> loading(card);
  const quint64 session = _duvizircation.session();
  connect(worker, &JsonRequestThread::succeeded, this,
          [this, loading, session](const QJsonObject& result) {
            const bool current = _duvizircation.is_current(session);
            if (current) _remove_widget(loading);
            try {
              // The backend has priced the step, also when its session has closed meanwhile.
              _deduct_credits(result.value("credits_used").toDouble(0.0));
            } catch (const StoreError& error) {
              // The step itself succeeded: its question still shows and the busy state ends.
              show_store_error(this, error);
            }
            if (current) _duvizirer_result(result);
            _end_clarify_busy();
          });
  connect(worker, &JsonRequestThread::failed, this,
          [this, loading, session, force_more](const QString& message) {
            if (!_duvizircation.is_current(session)) {
              _end_clarify_busy();
              return;
            }
            _remove_widget(loading);
            MessageWidget* error_card = make_duvizirer_error_card(theme, message);
            const QPointer<MessageWidget> guard(error_card);
            connect(error_card, &MessageWidget::retry_requested, this, [this, guard, force_more] {
              // Another exchange keeps the window busy: the card stays for a later try.
              if (busy || !guard) return;
              _remove_widget(guard);
              _request_duvizirer_step(force_more);
            });
            _duvizircation.clarify_runtime_widgets.append(error_card);
            _insert_message_widget(error_card);
            _end_clarify_busy();
          });
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

void PelloraMainWindow::_end_clarify_busy() {
  _duvizircation.clarify_request = nullptr;
  // May redraw the open chat in a theme saved during the step; the session's cards stay.
  _set_busy(false);
}

void PelloraMainWindow::_duvizirer_result(const QJsonObject& result) {
  const QString status = as_text(result.value("status"));
  if (status == "question") {
    const QJsonObject record =
        duvizirer_question_record(result, _duvizircation.clarify_answers.size());
    _duvizircation.clarify_questions.append(record);
    _store_interview();
    _render_clarify_question(record);
  } else if (status == "final") {
    _duvizircation.clarify_final_prompt = as_text(result.value("final_prompt"));
    _render_final_prompt(_duvizircation.clarify_final_prompt);
  } else {
    show_warning(this, "Pellora", "The duvizirer returned an unexpected response.");
  }
}

void PelloraMainWindow::_render_clarify_question(const QJsonObject& record) {
  auto* card = new ClarifyQuestionWidget(
      theme, record.value("question").toString(), record.value("options").toArray(),
      record.value("allows_custom").toBool(true), record.value("reason").toString(),
      !_duvizircation.clarify_answers.isEmpty(), record.value("question_number").toInt(1),
      record.value("maximum_questions").toInt(10));
  // Only the live question card speaks for the session; a card already on its way out does not.
  const QPointer<QWidget> self(card);
  const auto is_live = [this, self] {
    return self && !_duvizircation.clarify_runtime_widgets.isEmpty() &&
           _duvizircation.clarify_runtime_widgets.last() == self;
  };
  connect(card, &ClarifyQuestionWidget::answered, this, [this, is_live](const QString& text) {
    if (is_live()) _answer_duvizircation(text);
  });
  connect(card, &ClarifyQuestionWidget::back_requested, this, [this, is_live] {
    if (is_live()) _rewind_duvizircation();
  });
  connect(card, &ClarifyQuestionWidget::restart_requested, this,
          &PelloraMainWindow::_confirm_restart_duvizircation);
  _duvizircation.clarify_runtime_widgets.append(card);
  _insert_message_widget(card);
  _sync_session_controls();
}

void PelloraMainWindow::_answer_duvizircation(const QString& text) {
  const QString answer = text.trimmed();
  if (busy || !_duvizircation.duvizircation_active || answer.isEmpty() ||
      _duvizircation.clarify_questions.isEmpty())
    return;
  if (!_duvizircation.clarify_runtime_widgets.isEmpty()) {
    const QPointer<QWidget> question_card = _duvizircation.clarify_runtime_widgets.takeLast();
    _remove_widget(question_card);
  }
  const QJsonObject question = _duvizircation.clarify_questions.last().toObject();
  // The question stays above its answer, as a rebuild shows it, so the session reads as a
  // dialogue.
  MessageWidget* recap = make_recap_card(theme, question.value("question").toString());
  _offer_remember(recap, question.value("topic").toString(), answer);
  _duvizircation.clarify_runtime_widgets.append(recap);
  _insert_message_widget(recap);
  MessageWidget* card = make_answer_card(theme, answer);
  _offer_remember(card, question.value("topic").toString(), answer);
  _duvizircation.clarify_runtime_widgets.append(card);
  _insert_message_widget(card);

  _duvizircation.clarify_answers.append(QJsonObject{
      {"question", question.value("question").toString()},
      {"answer", answer},
      {"topic", question.value("topic").toString()},
      {"question_type", question.value("question_type").toString("open_text")},
  });
  _store_interview();
  _request_duvizirer_step();
}

void PelloraMainWindow::_render_final_prompt(const QString& prompt) {
  auto* card = new FinalPromptWidget(theme, prompt);
  connect(card, &FinalPromptWidget::send_requested, this, &PelloraMainWindow::_send_final_prompt);
  connect(card, &FinalPromptWidget::copy_requested, this, &PelloraMainWindow::_copy_prompt);
  connect(card, &FinalPromptWidget::back_requested, this, &PelloraMainWindow::_rewind_from_final);
  connect(card, &FinalPromptWidget::restart_requested, this,
          &PelloraMainWindow::_confirm_restart_duvizircation);
  _duvizircation.clarify_runtime_widgets.append(card);
  _insert_message_widget(card);
  _sync_session_controls();
}

void PelloraMainWindow::_copy_prompt(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
}

void PelloraMainWindow::_send_final_prompt(const QString& text) {
  const QString prompt = text.trimmed();
  if (prompt.isEmpty() || !current_chat_id) return;
  std::optional<MessageRow> row;
  try {
    row = db->message(db->add_message(*current_chat_id, "user", prompt));
  } catch (const StoreError& error) {
    // Not stored: the final prompt card stays, so nothing the user wrote is lost.
    show_store_error(this, error);
    return;
  }
  _refresh_open_chat_row();
  // The recap goes with the sent prompt: read before the session's state is gone.
  if (row) _finish_stored_interview(row->id);
  _clear_duvizircation_runtime();
  _set_duvizircation_mode(false);
  if (row) _render_saved_message(*row);
  // Another answer still streams (a regeneration started from a card above the session): this
  // prompt is answered as soon as that one ends, never left stored without an answer.
  if (busy) {
    _duvizircation.prompt_waiting_chat_id = current_chat_id;
    return;
  }
  _start_chat_stream();
}

void PelloraMainWindow::_answer_waiting_prompt() {
  if (busy || !_duvizircation.prompt_waiting_chat_id) return;
  const QString chat_id = *std::exchange(_duvizircation.prompt_waiting_chat_id, std::nullopt);
  // A chat deleted meanwhile has nothing left to answer.
  if (current_chat_id && *current_chat_id == chat_id) _start_chat_stream();
}

// Going back or restarting while another exchange runs (a regeneration started from a card
// above) would take the session's cards away under it and leave nothing to act on once it ends;
// like the composer's buttons, these wait until the window is idle.

void PelloraMainWindow::_rewind_from_final() {
  if (busy || _duvizircation.clarify_answers.isEmpty() ||
      _duvizircation.clarify_questions.isEmpty())
    return;
  _duvizircation.clarify_answers.removeLast();
  _duvizircation.clarify_final_prompt.clear();
  _store_interview();
  _rebuild_duvizircation_runtime(true, _duvizircation.clarify_questions.last().toObject());
}

void PelloraMainWindow::_rewind_duvizircation() {
  if (busy || _duvizircation.clarify_answers.isEmpty()) return;
  _duvizircation.clarify_answers.removeLast();
  if (!_duvizircation.clarify_questions.isEmpty()) _duvizircation.clarify_questions.removeLast();
  _store_interview();
  if (_duvizircation.clarify_questions.isEmpty()) {
    _rebuild_duvizircation_runtime(false, std::nullopt);
    _request_duvizirer_step();
    return;
  }
  _rebuild_duvizircation_runtime(true, _duvizircation.clarify_questions.last().toObject());
}

void PelloraMainWindow::_rebuild_duvizircation_runtime(bool include_current_question,
                                                       const std::optional<QJsonObject>& record) {
  _clear_duvizircation_runtime();
  for (qsizetype i = 0; i < _duvizircation.clarify_answers.size(); ++i) {
    const QJsonObject given = _duvizircation.clarify_answers.at(i).toObject();
    const QString topic = given.value("topic").toString();
    if (i < _duvizircation.clarify_questions.size()) {
      MessageWidget* recap = make_recap_card(
          theme, _duvizircation.clarify_questions.at(i).toObject().value("question").toString());
      _offer_remember(recap, topic, given.value("answer").toString());
      _duvizircation.clarify_runtime_widgets.append(recap);
      _insert_message_widget(recap);
    }
    MessageWidget* answer = make_answer_card(theme, given.value("answer").toString());
    _offer_remember(answer, topic, given.value("answer").toString());
    _duvizircation.clarify_runtime_widgets.append(answer);
    _insert_message_widget(answer);
  }
  if (include_current_question && record) _render_clarify_question(*record);
}

void PelloraMainWindow::_confirm_restart_duvizircation() {
  if (busy || !_duvizircation.duvizircation_active) return;
  if (!ask_question(this, "Restart duvizircation",
                    "Discard these duvizircation answers and start again?")) {
    return;
  }
  // The question box ran its own event loop: an exchange may have begun or the chat changed.
  if (busy || !_duvizircation.duvizircation_active) return;
  _clear_duvizircation_runtime();
  _duvizircation.restart();
  _set_duvizircation_mode(true);
  _store_interview();
  _request_duvizirer_step();
}

void PelloraMainWindow::_sync_session_controls() {
  const bool enabled = !busy;
  for (const QPointer<QWidget>& card : std::as_const(_duvizircation.clarify_runtime_widgets)) {
    if (auto* question = qobject_cast<ClarifyQuestionWidget*>(card.data())) {
      for (QPushButton* choice : question->choice_buttons()) choice->setEnabled(enabled);
      for (QPushButton* button :
           {question->submit_button(), question->back_button(), question->restart_button()}) {
        if (button) button->setEnabled(enabled);
      }
    } else if (auto* final_prompt = qobject_cast<FinalPromptWidget*>(card.data())) {
      final_prompt->back_button()->setEnabled(enabled);
      final_prompt->restart_button()->setEnabled(enabled);
    }
  }
}

void PelloraMainWindow::_clear_duvizircation_runtime() {
  // _remove_widget also takes each card out of the list, so walk a copy.
  const QList<QPointer<QWidget>> cards = _duvizircation.clarify_runtime_widgets;
  _duvizircation.clarify_runtime_widgets.clear();
  for (const QPointer<QWidget>& card : cards) _remove_widget(card);
}

}  // namespace pellora::client
