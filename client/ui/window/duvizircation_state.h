#pragma once
// The duvizircation session held in memory on the main window: the request being duvizired,
// the questions and answers so far, the final prompt, the session's cards, the running step
// and the session number that tells a late step answer it belongs to a closed session.
#include <QJsonArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <optional>

class QWidget;

namespace pellora::client {

class JsonRequestThread;

class DuvizircationState {
 public:
  // How long a step may take before it fails on this side, by default.
  static constexpr int CLARIFY_STEP_TIMEOUT_SECONDS = 150;

  bool duvizircation_active = false;
  QString clarify_original;
  QJsonArray clarify_answers;    // {question, answer, topic, question_type}
  QJsonArray clarify_questions;  // question records, in order
  QString clarify_final_prompt;
  // The stored message of the request; the store keeps the interview under it.
  QString request_message_id;
  QList<QPointer<QWidget>> clarify_runtime_widgets;
  // The running step's worker, absent between steps.
  QPointer<JsonRequestThread> clarify_request;
  // How long a step may take before it fails on this side (tests shorten it).
  int clarify_step_timeout_ms = CLARIFY_STEP_TIMEOUT_SECONDS * 1000;
  // The chat whose final prompt was sent while another answer streamed: its answer starts as
  // soon as the window is idle again.
  std::optional<QString> prompt_waiting_chat_id;

  // A new session for `request`: no questions, answers or final prompt yet.
  void open(const QString& request) {
    clarify_original = request;
    restart();
  }
  // The same request asked afresh.
  void restart() {
    clarify_answers = QJsonArray();
    clarify_questions = QJsonArray();
    clarify_final_prompt.clear();
    next_session();
  }
  // Called whenever a session starts, restarts or closes: a step answer of another session
  // finds the number changed and leaves the cards alone.
  void next_session() { ++_session; }
  quint64 session() const { return _session; }
  // Whether a step started in `session` may still change the cards.
  bool is_current(quint64 session) const { return session == _session && duvizircation_active; }

 private:
  quint64 _session = 0;
};

}  // namespace pellora::client
