#pragma once
// Token colours for fenced code, from GNU Source-highlight's language definitions. GUI thread
// only (the parsed definitions are kept for the next block of the same language).
#include <QList>
#include <QString>
#include <QStringView>
#include <memory>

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

// Highlights one block line after line, keeping what a line leaves open (a comment, a string)
// for the next: a long block is coloured a part at a time.
class CodeHighlightSession {
 public:
  explicit CodeHighlightSession(const QString& language);
  ~CodeHighlightSession();
  CodeHighlightSession(const CodeHighlightSession&) = delete;
  CodeHighlightSession& operator=(const CodeHighlightSession&) = delete;

  // False for an unknown language, or once the definition failed: the rest stays plain.
  bool valid() const { return _state != nullptr; }
  // The runs of the next line (without its "\n"); empty when not valid().
  QList<CodeRun> next_line(QStringView line);

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace pellora::client
