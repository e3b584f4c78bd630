#pragma once
// Token colours for fenced code, from GNU Source-highlight's language definitions. GUI thread
// only (the parsed definitions are kept for the next block of the same language).
#include <QList>
#include <QString>

namespace pellora::client {

// One run of a highlighted line: `length` characters from `start`, of token `kind`
// ("keyword", "string", …; "normal" for plain code).
struct CodeRun {
  int start = 0;
  int length = 0;
  QString kind;
};

// The definition file a fence's language names ("py" -> "python.lang"), or empty when the
// language is unknown (shown plain).
QString highlight_language_file(const QString& language);

// The runs of each line of `code` (split at "\n"), or an empty list when the language is
// unknown or its definition cannot be read: the block is then shown plain, never failed.
QList<QList<CodeRun>> highlight_code(const QString& language, const QString& code);

}  // namespace pellora::client
