#pragma once
// A failed request told in plain words: what happened and what to do. The worker's own text
// (status, detail, the HTTP client's wording) stays for the card's "Details" line.
#include <QString>

namespace pellora::client {

// Which request failed: an answer of the chat, or a step of the interview.
enum class FailedRequest { answer, interview_step };

// One or two sentences for the first line of an error card, e.g. "The interviewer could not
// form a question. Retry, or send your request directly." for a step's
// "Backend error 502: Duvizirer could not produce one valid question. Please retry."
QString plain_failure(const QString& failure_text, FailedRequest request);

}  // namespace pellora::client
