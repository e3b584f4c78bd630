#pragma once
// Markdown text the client writes and reads: the fenced code blocks of an answer, links and
// source lists, and the text a card's "Copy" puts on the clipboard. Pure functions; any thread.
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace pellora::client {

// One fenced code block: its code exactly (without fences or info string, the fence's
// indentation removed from each line, lines joined by "\n" without a final one), its language
// (the info string's first word) and how many lines it holds.
struct FencedBlock {
  QString code;
  QString language;
  int line_count = 0;
};

// The fenced (``` or ~~~) code blocks of a Markdown text, in order. A fence left open runs to the
// end of the text, as Markdown renders it.
QList<FencedBlock> fenced_code_blocks(const QString& markdown);

// The line that closes a fence the text leaves open at its end (as many ` or ~ as its opening
// fence), or empty when every fence is closed.
QString open_fence_closer(const QString& markdown);

// A Markdown link to a source: its title (the url when empty, "Source" when both are) with
// "\", "[" and "]" escaped and line breaks as blanks, and the url in angle brackets with
// blanks, "<" and ">" percent-encoded.
QString markdown_source_link(const QJsonValue& source);

// An answer's sources as a Markdown list under "Sources:"; empty without sources.
QString markdown_source_list(const QJsonArray& sources);

// What a stored card's "Copy" gives: a user's text as typed; an answer's Markdown followed by
// its sources list after a blank line.
QString card_copy_text(const QString& role, const QString& content, const QJsonArray& sources);

}  // namespace pellora::client
