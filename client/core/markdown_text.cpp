/*
 * Extracts fenced code blocks from Markdown and writes source links and lists. fenced_code_blocks
 * and open_fence_closer scan alike: opening_fence finds a start, closing_fence its end, and the
 * scan resumes after that line, so fence-like lines inside a block are not taken as openings. The
 * first collects the blocks, the second only looks for one left open. card_copy_text appends the
 * list that markdown_source_list builds from markdown_source_link.
 */
#include "client/core/markdown_text.h"

#include <QJsonObject>
#include <QStringList>
#include <QUrl>

namespace pellora::client {

namespace {

struct Fence {
  QChar marker;
  int length = 0;
  int indent = 0;
};

// The opening fence of a line: up to three blanks, then three or more ` or ~. A backtick fence's
// info string holds no backtick.
bool opening_fence(const QString& line, Fence& fence, QString& info) {
  int i = 0;
  while (i < line.size() && i < 4 && line.at(i) == QChar(' ')) ++i;
  // The loop counts up to four blanks so that a fourth can be told from the three allowed.
  if (i > 3 || i >= line.size()) return false;
  const QChar marker = line.at(i);
  if (marker != QChar('`') && marker != QChar('~')) return false;
  int j = i;
  while (j < line.size() && line.at(j) == marker) ++j;
  if (j - i < 3) return false;
  info = line.mid(j).trimmed();
  if (marker == QChar('`') && info.contains(QChar('`'))) return false;
  fence = {marker, j - i, i};
  return true;
}

// Needs the same marker, at least as many as the opening, and nothing but white space after: a
// block opened with four backticks keeps a line of three as code, and five close it.
bool closing_fence(const QString& line, const Fence& fence) {
  int i = 0;
  while (i < line.size() && i < 4 && line.at(i) == QChar(' ')) ++i;
  if (i > 3) return false;
  int j = i;
  while (j < line.size() && line.at(j) == fence.marker) ++j;
  return j - i >= fence.length && line.mid(j).trimmed().isEmpty();
}

// Removes at most `indent` blanks: with 2, a line indented by four keeps two, and one indented by
// one loses just that.
QString strip_indent(const QString& line, int indent) {
  int i = 0;
  while (i < indent && i < line.size() && line.at(i) == QChar(' ')) ++i;
  return line.mid(i);
}

}  // namespace

QList<FencedBlock> fenced_code_blocks(const QString& markdown) {
  QString text = markdown;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  const QStringList lines = text.split(QChar('\n'));
  QList<FencedBlock> blocks;
  for (qsizetype n = 0; n < lines.size(); ++n) {
    Fence fence;
    QString info;
    if (!opening_fence(lines.at(n), fence, info)) continue;
    QStringList code;
    qsizetype k = n + 1;
    for (; k < lines.size() && !closing_fence(lines.at(k), fence); ++k) {
      code.append(strip_indent(lines.at(k), fence.indent));
    }
    // An open fence at the very end: the text's last line break is not part of the code.
    if (k >= lines.size() && !code.isEmpty() && code.last().isEmpty()) code.removeLast();
    // The count tells apart what the joined text cannot: an empty block has 0 lines, one blank
    // line has 1, and both give empty code.
    blocks.append({code.join(QChar('\n')), info.section(QChar(' '), 0, 0), int(code.size())});
    // k is the closing line; without this jump it would be read as the next opening.
    n = k;
  }
  return blocks;
}

QString open_fence_closer(const QString& markdown) {
  QString text = markdown;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  const QStringList lines = text.split(QChar('\n'));
  for (qsizetype n = 0; n < lines.size(); ++n) {
    Fence fence;
    QString info;
    if (!opening_fence(lines.at(n), fence, info)) continue;
    qsizetype k = n + 1;
    while (k < lines.size() && !closing_fence(lines.at(k), fence)) ++k;
    if (k >= lines.size()) return QString(fence.length, fence.marker);
    n = k;
  }
  return {};
}

QString markdown_source_link(const QJsonValue& source) {
  const QJsonObject object = source.toObject();
  const QString url = object.value("url").toString();
  QString title = object.value("title").toString();
  if (title.isEmpty()) title = url;
  if (title.isEmpty()) title = QStringLiteral("Source");
  QString shown;
  for (const QChar c : title) {
    // The backslash is escaped too, or a title ending in one would escape the link's own closing
    // bracket.
    if (c == QChar('\\') || c == QChar('[') || c == QChar(']')) shown += QChar('\\');
    shown += (c == QChar('\n') || c == QChar('\r')) ? QChar(' ') : c;
  }
  QString target;
  for (const QChar c : url) {
    // A line break or bracket would end the <...> target early. "%" is left alone, so an already
    // encoded %20 is not encoded twice.
    if (c == QChar('<') || c == QChar('>') || c.isSpace()) {
      target += QString::fromLatin1(QUrl::toPercentEncoding(QString(c)));
    } else {
      target += c;
    }
  }
  // Both arguments go in with one arg call, so a "%2" inside the title is not taken for the url's
  // place.
  return QStringLiteral("[%1](<%2>)").arg(shown, target);
}

QString markdown_source_list(const QJsonArray& sources) {
  if (sources.isEmpty()) return {};
  QString out = QStringLiteral("Sources:\n");
  for (const QJsonValue& source : sources) {
    out += QStringLiteral("- ") + markdown_source_link(source) + QChar('\n');
  }
  return out;
}

QString card_copy_text(const QString& role, const QString& content, const QJsonArray& sources) {
  if (role != QLatin1String("assistant") || sources.isEmpty()) return content;
  return content + QStringLiteral("\n\n") + markdown_source_list(sources);
}

}  // namespace pellora::client
