// Every failure text the workers report reads, on its card, as what happened and what to do.
#include "client/core/failure_words.h"

#include <gtest/gtest.h>

namespace pellora::client {
namespace {

// Feeds plain_failure a table of raw failure texts and compares the words it returns. The raw text
// and the kind of request are all it gets to go on, so the rows copy the wording of the backend
// and the workers, and a change of wording there needs a change here too. They run from refusals
// with a status, through broken connections and streams, to texts that fit no known case.
TEST(PlainFailureTest, SaysWhatHappenedAndWhatToDo) {
  struct Case {
    const char* name;
    // What was being asked for when it failed; the same raw text can read differently for an
    // answer and for an interview step.
    FailedRequest request;
    QString failure;
    QString plain;
  };
  const FailedRequest answer = FailedRequest::answer;
  // A failed step may offer a second way out, "or send your request directly", which an answer
  // does not have. The two "Something odd" rows differ in this; the time-out and rate limit rows
  // for a step do not offer it.
  const FailedRequest step = FailedRequest::interview_step;
  // The status alone does not decide: 503 reads differently for a missing key and for a shutdown,
  // and 502 for an unformed question and for a failed OpenAI request. For 422, the last part of
  // "loc" and the "msg" are quoted, so ["body", "model"] gives "model: Unknown model."; a detail
  // that is no list, like "nope", is left out. After "AI request failed" the first line is
  // replaced and the reason on the next line is kept.
  const Case cases[] = {
      {"no question formed", step,
       "Backend error 502: Duvizirer could not produce one valid question. Please retry.",
       "The interviewer could not form a question. Retry, or send your request directly."},
      {"wrong token", answer, "Backend error 401: Invalid Pellora access token.",
       "The backend did not accept the access token. Check it in Settings, then Retry."},
      {"rate limit", step, "Backend error 429: Too many requests. Try again in about one minute.",
       "Too many requests for now. Wait a minute, then Retry."},
      {"no key", answer, "Backend error 503: OPENAI_API_KEY is not configured on the backend.",
       "The backend has no OpenAI API key. Its operator must set OPENAI_API_KEY; then Retry."},
      {"shutting down", answer, "Backend error 503: The backend is shutting down. Please retry.",
       "The backend is busy or shutting down. Retry in a moment."},
      {"too large", answer, "Backend error 413: Request body too large",
       "The request is too large for the backend. Attach smaller files or fewer of them, then "
       "Retry."},
      {"refused field", answer,
       R"(Backend error 422: [{"loc": ["body", "model"], "msg": "Unknown model"}])",
       "The backend refused this request. model: Unknown model. Change the request, then Retry."},
      {"refused, no list", answer, "Backend error 422: nope",
       "The backend refused this request. Change the request, then Retry."},
      {"upstream down", answer, "Backend error 502: OpenAI request failed",
       "The AI service did not answer. Retry."},
      {"wrong address", answer, "Backend error 404: Not Found",
       "The backend does not offer this request. Check the backend address in Settings, then "
       "Retry."},
      {"nothing listens", answer, "Connection refused",
       "Pellora could not reach the backend. Check that it is running and its address in "
       "Settings, then Retry."},
      {"connect time-out", step, "Could not reach the backend within 15 seconds.",
       "Pellora could not reach the backend. Check that it is running and its address in "
       "Settings, then Retry."},
      {"read time-out", answer, "The backend sent no data for 300 seconds.",
       "The backend stopped answering in time. Retry."},
      {"stream cut", answer, "The response stream ended unexpectedly.",
       "The connection to the backend broke before the answer was complete. Retry."},
      {"connection closed", step, "Connection closed",
       "The connection to the backend broke. Retry, or send your request directly."},
      {"error line with its reason", answer,
       "AI request failed (APIStatusError).\nQuota used up (429): You exceeded your quota.",
       "The AI service could not finish the answer. Retry.\nQuota used up (429): You exceeded "
       "your quota."},
      {"error line alone", answer, "AI request failed.",
       "The AI service could not finish the answer. Retry."},
      {"unreadable answer", answer, "Invalid JSON from the backend: garbage (at offset 3).",
       "The backend sent something Pellora could not read. Retry; if it happens again, check the "
       "backend address in Settings."},
      {"token with a line break", answer,
       "The X-Pellora-Token header contains a line break or null character; nothing was sent to "
       "the backend.",
       "The access token in Settings contains a line break. Correct it, then Retry."},
      {"anything else, answer", answer, "Something odd",
       "The answer could not be completed. Retry."},
      {"anything else, step", step, "Something odd",
       "The interviewer could not go on. Retry, or send your request directly."},
  };
  for (const Case& c : cases) {
    // A mismatch does not end the loop, so one run shows every row that fails, by name. Both sides
    // become std::string so that the report prints them as readable text.
    EXPECT_EQ(plain_failure(c.failure, c.request).toStdString(), c.plain.toStdString()) << c.name;
  }
}

}  // namespace
}  // namespace pellora::client
