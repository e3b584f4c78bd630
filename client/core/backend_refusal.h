#pragma once
// A backend refusal put in words a person reads first.
#include <QString>

namespace pellora::client {

// For a worker failure text "Backend error {status}: {detail}" whose detail is the backend's
// list of validation errors (JSON), one or two plain sentences naming the first problem, e.g.
// "The backend refused this request. messages: List should have at most 200 items after
// validation, not 250." Empty for any other text, which reads well as it is.
QString refusal_summary(const QString& failure_text);

// What an error card shows: the summary (when there is one), then the whole failure text.
QString error_card_text(const QString& failure_text);

}  // namespace pellora::client
