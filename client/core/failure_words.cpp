/*
 * Turns the text of a failed request into the sentences an error card shows. plain_failure reads
 * the status from the start of the text, then lets a refusal summary win over the general wording.
 * Without a summary, words_for chooses by status first and by phrases in the text after that. Its
 * tests run top down and the first hit returns, so a narrow case has to stay above the broader one
 * that would swallow it.
 */
#include "client/core/failure_words.h"

#include <QRegularExpression>

#include "client/core/backend_refusal.h"

namespace pellora::client {
namespace {

bool has(const QString& text, const char* words) {
  return text.contains(QLatin1StringView(words), Qt::CaseInsensitive);
}

// What happened, before what to do; the step's "what to do" offers the way around the
// interviewer.
struct Words {
  QString happened;
  QString action;  // empty: the usual "Retry."
};

// Status 0 means the text had no status prefix. Every status from 400 up returns before the
// connection phrases are tried, so a 404 whose detail says "not found" is not told as an
// unreachable backend.
Words words_for(const QString& text, int status, FailedRequest request) {
  const bool step = request == FailedRequest::interview_step;
  if (status == 401) {
    return {"The backend did not accept the access token.", "Check it in Settings, then Retry."};
  }
  if (status == 429) return {"Too many requests for now.", "Wait a minute, then Retry."};
  if (status == 413) {
    return {"The request is too large for the backend.",
            "Attach smaller files or fewer of them, then Retry."};
  }
  // Has to precede the plain 503 case, which would tell the user to retry in a moment although the
  // operator must act first.
  if (status == 503 && has(text, "OPENAI_API_KEY")) {
    return {"The backend has no OpenAI API key.",
            "Its operator must set OPENAI_API_KEY; then Retry."};
  }
  // Tested ahead of the status ranges, as a 502 with this phrase would otherwise be told as an AI
  // service that did not answer.
  if (step && has(text, "Duvizirer could not produce")) {
    return {"The interviewer could not form a question.", {}};
  }
  if (status == 422)
    return {"The backend refused this request.", "Change the request, then Retry."};
  if (status == 503) return {"The backend is busy or shutting down.", "Retry in a moment."};
  if (status == 404 || status == 405) {
    return {"The backend does not offer this request.",
            "Check the backend address in Settings, then Retry."};
  }
  if (status >= 500) {
    return {
        step ? "The interviewer's AI service did not answer." : "The AI service did not answer.",
        {}};
  }
  if (status >= 400) return {"The backend refused this request.", {}};
  if (has(text, "header contains a line break")) {
    return {"The access token in Settings contains a line break.", "Correct it, then Retry."};
  }
  if (has(text, "Could not reach the backend") || has(text, "Connection refused") ||
      has(text, "not found") || has(text, "Network unreachable") || has(text, "Host unreachable")) {
    return {"Pellora could not reach the backend.",
            "Check that it is running and its address in Settings, then Retry."};
  }
  if (has(text, "sent no data for") || has(text, "timed out") || has(text, "time-out") ||
      has(text, "timeout")) {
    return {"The backend stopped answering in time.", {}};
  }
  // "closed" and "reset" are broad words, so a text that also mentions a timeout has already
  // returned above.
  if (has(text, "ended unexpectedly") || has(text, "closed") || has(text, "reset")) {
    return {step ? "The connection to the backend broke."
                 : "The connection to the backend broke "
                   "before the answer was complete.",
            {}};
  }
  if (has(text, "AI request failed")) {
    return {step ? "The interviewer's AI service failed."
                 : "The AI service could not finish the "
                   "answer.",
            {}};
  }
  if (has(text, "Invalid JSON") || has(text, "invalid response")) {
    return {"The backend sent something Pellora could not read.",
            "Retry; if it happens again, check the backend address in Settings."};
  }
  return {step ? "The interviewer could not go on." : "The answer could not be completed.", {}};
}

}  // namespace

QString plain_failure(const QString& failure_text, FailedRequest request) {
  static const QRegularExpression status_prefix(QStringLiteral("^Backend error (\\d{3}): "));
  const QRegularExpressionMatch match = status_prefix.match(failure_text);
  const int status = match.hasMatch() ? match.captured(1).toInt() : 0;
  // A refused field is named: that is what the user changes.
  if (const QString summary = refusal_summary(failure_text); !summary.isEmpty()) {
    return summary + QStringLiteral(" Change the request, then Retry.");
  }
  const Words words = words_for(failure_text, status, request);
  QString action = words.action;
  // words_for leaves the action empty where retrying is all there is to suggest; a step then also
  // offers the way past the interview.
  if (action.isEmpty()) {
    action = request == FailedRequest::interview_step
                 ? QStringLiteral("Retry, or send your request directly.")
                 : QStringLiteral("Retry.");
  }
  QString text = words.happened + QChar(' ') + action;
  // An error line's reason (the upstream's own words: a quota used up, a refused file) is what
  // a person acts on, so it stays on the card under the plain sentence.
  if (status == 0 && has(failure_text, "AI request failed")) {
    // Takes everything after the first line break: "AI request failed", a break and "quota used
    // up" put "quota used up" on the card's second line, while a one-line text adds nothing.
    const QString reason = failure_text.section(QChar('\n'), 1).trimmed();
    if (!reason.isEmpty()) text += QChar('\n') + reason;
  }
  return text;
}

}  // namespace pellora::client
