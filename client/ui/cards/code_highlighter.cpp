/*
 * Splits source code into coloured runs with the Source-highlight library. A fence name is mapped
 * to a definition file, whose parsed state is kept for the whole process; a session joins that
 * state to formatters that write runs into one shared line record. Lines must be fed in order,
 * since the highlighter carries its state from one to the next. A failure ends the session and the
 * code is left plain.
 */
#include "client/ui/cards/code_highlighter.h"

#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/regexrulefactory.h>
#include <srchilite/sourcehighlighter.h>

#include <QFileInfo>
#include <QHash>
#include <QStringList>
#include <map>
#include <memory>
#include <string>

namespace pellora::client {

namespace {

// The packaged definitions; SOURCE_HIGHLIGHT_DATADIR points elsewhere (a relocated install).
QString data_dir() {
  const QString configured = qEnvironmentVariable("SOURCE_HIGHLIGHT_DATADIR");
  return configured.isEmpty() ? QStringLiteral("/usr/share/source-highlight") : configured;
}

// Fence names and the usual aliases; languages without a definition of their own take the
// nearest one that reads their keywords, strings and comments.
const QHash<QString, QString>& language_files() {
  // Keys are lower case, as highlight_language_file() lowers the name before the lookup. An
  // unlisted name yields an empty string, which means no highlighting.
  static const QHash<QString, QString> files = {
      {"py", "python.lang"},       {"python", "python.lang"},     {"python3", "python.lang"},
      {"js", "javascript.lang"},   {"javascript", "javascript.lang"},
      {"jsx", "javascript.lang"},  {"ts", "javascript.lang"},     {"typescript", "javascript.lang"},
      {"tsx", "javascript.lang"},  {"sh", "sh.lang"},             {"bash", "sh.lang"},
      {"shell", "sh.lang"},        {"zsh", "zsh.lang"},           {"console", "sh.lang"},
      {"c++", "cpp.lang"},         {"cpp", "cpp.lang"},           {"cxx", "cpp.lang"},
      {"hpp", "cpp.lang"},         {"h", "c.lang"},               {"c", "c.lang"},
      {"rs", "rust.lang"},         {"rust", "rust.lang"},         {"kt", "scala.lang"},
      {"kotlin", "scala.lang"},    {"scala", "scala.lang"},       {"swift", "scala.lang"},
      {"yml", "conf.lang"},        {"yaml", "conf.lang"},         {"toml", "conf.lang"},
      {"ini", "desktop.lang"},     {"conf", "conf.lang"},         {"json", "json.lang"},
      {"sql", "sql.lang"},         {"diff", "diff.lang"},         {"patch", "diff.lang"},
      {"html", "html.lang"},       {"xml", "xml.lang"},           {"svg", "xml.lang"},
      {"css", "css.lang"},         {"go", "go.lang"},             {"golang", "go.lang"},
      {"java", "java.lang"},       {"cs", "csharp.lang"},         {"csharp", "csharp.lang"},
      {"c#", "csharp.lang"},       {"rb", "ruby.lang"},           {"ruby", "ruby.lang"},
      {"php", "php.lang"},         {"lua", "lua.lang"},           {"perl", "perl.lang"},
      {"haskell", "haskell.lang"}, {"makefile", "makefile.lang"}, {"make", "makefile.lang"},
      {"tex", "latex.lang"},       {"latex", "latex.lang"},       {"r", "r.lang"},
  };
  return files;
}

// The token kinds the colour table knows; every other element of a definition is plain.
const QStringList& token_kinds() {
  static const QStringList kinds = {"keyword", "type",    "string",   "number",   "comment",
                                    "preproc", "function", "variable", "symbol",  "classname",
                                    "usertype", "regexp",  "specialchar", "todo", "label",
                                    "cbracket"};
  return kinds;
}

// The sixteen names of token_kinds() fold into nine kinds: "regexp" is coloured as "string", while
// "number" comes back unchanged.
QString kind_of(const QString& element) {
  if (element == "classname" || element == "usertype") return QStringLiteral("type");
  if (element == "regexp" || element == "specialchar") return QStringLiteral("string");
  if (element == "todo") return QStringLiteral("comment");
  if (element == "label") return QStringLiteral("preproc");
  if (element == "cbracket") return QStringLiteral("symbol");
  return element;
}

// Shared by the formatters of a session: each appends its run and moves position on, so runs
// follow one another without gaps or overlap.
struct LineCollector {
  QList<CodeRun> runs;
  int position = 0;
};

class RunFormatter : public srchilite::Formatter {
 public:
  RunFormatter(QString kind, LineCollector* line) : _kind(std::move(kind)), _line(line) {}
  void format(const std::string& text, const srchilite::FormatterParams*) override {
    // The library hands over UTF-8 bytes, but runs are counted in QString units: "é" is two bytes
    // and one unit. At position 0 the piece "int" gives a run of length 3, and the next piece
    // starts at 3.
    const QString piece = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (piece.isEmpty()) return;
    _line->runs.append({_line->position, int(piece.size()), _kind});
    _line->position += int(piece.size());
  }

 private:
  QString _kind;
  LineCollector* _line;
};

// The manager holds a pointer to the factory, so the factory is declared first and destroyed last.
struct Definitions {
  srchilite::RegexRuleFactory factory;
  srchilite::LangDefManager manager{&factory};
  std::map<std::string, srchilite::HighlightStatePtr> states;
};

Definitions& definitions() {
  static Definitions kept;
  return kept;
}

}  // namespace

QString highlight_language_file(const QString& language) {
  const QString file = language_files().value(language.trimmed().toLower());
  // A listed language counts as unknown when its file is not on disk: " Python " gives
  // "python.lang" only where that definition is installed.
  if (file.isEmpty() || !QFileInfo::exists(data_dir() + QChar('/') + file)) return {};
  return file;
}

// The highlighter points to the formatter manager and the formatters to the line, so the members
// are declared in the order they depend on each other and destroyed in reverse.
struct CodeHighlightSession::State {
  LineCollector line;
  std::unique_ptr<srchilite::FormatterManager> formatters;
  std::unique_ptr<srchilite::SourceHighlighter> highlighter;
};

CodeHighlightSession::CodeHighlightSession(const QString& language) {
  const QString file = highlight_language_file(language);
  if (file.isEmpty()) return;
  try {
    Definitions& kept = definitions();
    const std::string name = file.toStdString();
    auto found = kept.states.find(name);
    // A definition is loaded once and stored by file name. If loading throws, nothing is stored
    // and the next session tries again.
    if (found == kept.states.end()) {
      found = kept.states
                  .emplace(name, kept.manager.getHighlightState(data_dir().toStdString(), name))
                  .first;
    }
    auto state = std::make_unique<State>();
    // This address stays good when state is moved into _state below: only the owning pointer
    // moves, not the State.
    LineCollector* line = &state->line;
    state->formatters = std::make_unique<srchilite::FormatterManager>(
        srchilite::FormatterPtr(new RunFormatter(QStringLiteral("normal"), line)));
    for (const QString& element : token_kinds()) {
      state->formatters->addFormatter(
          element.toStdString(), srchilite::FormatterPtr(new RunFormatter(kind_of(element), line)));
    }
    state->highlighter = std::make_unique<srchilite::SourceHighlighter>(found->second);
    state->highlighter->setFormatterManager(state->formatters.get());
    state->highlighter->setOptimize(false);
    // Set last, so an exception above leaves the session invalid, never half built.
    _state = std::move(state);
  } catch (...) {
    // A definition that does not parse: the block stays plain.
    _state.reset();
  }
}

CodeHighlightSession::~CodeHighlightSession() = default;

QList<CodeRun> CodeHighlightSession::next_line(QStringView line) {
  if (!_state) return {};
  try {
    // Run positions count from the start of this line, so the record is emptied first. The
    // highlighter is not reset, which lets a comment opened on an earlier line go on here.
    _state->line.runs.clear();
    _state->line.position = 0;
    _state->highlighter->highlightParagraph(line.toUtf8().toStdString());
    return _state->line.runs;
  } catch (...) {
    // A pattern the regex engine gives up on: this line and the rest stay plain.
    _state.reset();
    return {};
  }
}

QList<QList<CodeRun>> highlight_code(const QString& language, const QString& code) {
  CodeHighlightSession session(language);
  if (!session.valid()) return {};
  QList<QList<CodeRun>> lines;
  for (const QStringView text : QStringView(code).split(QChar('\n'))) {
    lines.append(session.next_line(text));
    // One failing line drops the lines already done, so the caller gets runs for the whole code or
    // an empty list. On success there is one entry per line: code with one line break gives two.
    if (!session.valid()) return {};
  }
  return lines;
}

}  // namespace pellora::client
