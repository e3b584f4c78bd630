/*
 * Renders a chat as Markdown that can be read by a person and split again by a program, and writes
 * such text to disk. chat_markdown first settles on one marker, then puts it in an HTML comment
 * ahead of each section. Message text goes in as stored, while titles and model names are
 * flattened to one line so that they cannot break out of their heading. The file name and the
 * writing are separate steps that the caller combines.
 */
#include "client/core/chat_export.h"

#include <QDateTime>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <algorithm>

#include "client/core/markdown_text.h"

namespace pellora::client {

namespace {

constexpr int MAX_FILE_STEM = 80;

QString one_line(const QString& text) {
  QString out = text;
  // A whole run of line breaks becomes one space, so "a\r\n\nb" gives "a b".
  out.replace(QRegularExpression(QStringLiteral("[\\r\\n]+")), QStringLiteral(" "));
  return out;
}

// "pellora-message", or with a number when some text of the chat holds that already.
QString unused_marker(const ChatRow& chat, const std::vector<MessageRow>& messages) {
  // The sources are checked in their rendered form, since that is what the file will hold.
  auto used = [&](const QString& marker) {
    if (chat.title.contains(marker) || chat.answer_style.contains(marker)) return true;
    return std::any_of(messages.begin(), messages.end(), [&](const MessageRow& m) {
      return m.content.contains(marker) || m.model.contains(marker) ||
             markdown_source_list(m.sources).contains(marker);
    });
  };
  QString marker = QStringLiteral("pellora-message");
  // Numbers are tried from 2 upwards. A text holding "pellora-message-2" also contains the plain
  // marker, so both are passed over and "pellora-message-3" is used. The loop ends because a
  // finite text cannot hold every number.
  for (int n = 2; used(marker); ++n) marker = QStringLiteral("pellora-message-%1").arg(n);
  return marker;
}

// The questions and answers, one line each, in a block that shows collapsed where rendered.
QString interview_recap(const InterviewRow& interview) {
  const qsizetype count = interview.answers.size();
  QString out = QStringLiteral("<details>\n<summary>Interview: %1 %2</summary>\n\n")
                    .arg(count)
                    .arg(count == 1 ? "question" : "questions");
  for (const QJsonValue& entry : interview.answers) {
    const QJsonObject record = entry.toObject();
    // The two blanks before the line break force a new line in Markdown, and the indent keeps the
    // answer inside its list item. Passing both texts to one arg call replaces them together, so a
    // "%2" typed in a question stays as it is.
    out += QStringLiteral("- **%1**  \n  %2\n")
               .arg(one_line(record.value("question").toString()),
                    one_line(record.value("answer").toString()));
  }
  return out + QStringLiteral("\n</details>\n\n");
}

}  // namespace

QString message_time_line(const QString& created_at) {
  // An offset in the stamp is honoured: 16:30 at +01:00 is shown as 15:30 UTC. A stamp without one
  // is read as local time.
  const QDateTime when = QDateTime::fromString(created_at, Qt::ISODateWithMs);
  if (!when.isValid()) return QStringLiteral("*Time unknown*");
  return QStringLiteral("*%1 UTC*").arg(when.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
}

QString chat_markdown(const ChatRow& chat, const std::vector<MessageRow>& messages,
                      const std::vector<InterviewRow>& interviews) {
  const QString marker = unused_marker(chat, messages);
  QString out = QStringLiteral("# ") + one_line(chat.title) + QStringLiteral("\n\n");
  out += QStringLiteral("<!-- pellora-export marker=%1 -->\n\n").arg(marker);
  if (!chat.answer_style.isEmpty()) {
    out += QStringLiteral("<!-- %1 answer-instructions -->\n").arg(marker);
    out +=
        QStringLiteral("### Answer instructions\n\n") + chat.answer_style + QStringLiteral("\n\n");
  }
  for (const MessageRow& message : messages) {
    // Any role other than "assistant" is exported as the user's.
    const bool answer = message.role == QLatin1String("assistant");
    out += QStringLiteral("<!-- %1 %2 -->\n").arg(marker, answer ? "assistant" : "user");
    QString heading = answer ? QStringLiteral("### Pellora AI") : QStringLiteral("### You");
    if (answer && !message.model.isEmpty()) {
      heading += QStringLiteral(" \u00B7 ") + one_line(message.model);
    }
    out += heading + QStringLiteral("\n\n") + message_time_line(message.created_at) +
           QStringLiteral("\n\n") + message.content + QStringLiteral("\n\n");
    // An answer cut off inside a code block would take the rest of the file into it.
    if (const QString closer = open_fence_closer(message.content); !closer.isEmpty()) {
      // Removes one of the two line breaks just written, so the closing fence follows the last
      // line of code directly instead of adding an empty line to the block. The "closed" marker
      // records that this fence is not part of the message.
      out.chop(1);
      out += closer + QStringLiteral("\n\n<!-- %1 closed -->\n\n").arg(marker);
    }
    if (answer && !message.sources.isEmpty()) {
      out += QStringLiteral("<!-- %1 sources -->\n").arg(marker);
      out += markdown_source_list(message.sources) + QStringLiteral("\n");
    }
    for (const InterviewRow& interview : interviews) {
      // An interview is written only after the message it ended in, and one without answers is
      // left out.
      if (interview.final_message_id != message.id || interview.answers.isEmpty()) continue;
      out += QStringLiteral("<!-- %1 interview -->\n").arg(marker);
      out += interview_recap(interview);
    }
  }
  return out;
}

QString export_file_name(const QString& title) {
  QString stem;
  for (const QChar c : title) {
    const bool refused =
        c.unicode() < 0x20 || c.unicode() == 0x7f || QStringLiteral("/\\:*?\"<>|").contains(c);
    stem += refused ? QChar('-') : c;
  }
  // Tabs and line breaks are below 0x20 and have already become "-", so this collapses and trims
  // only the other white space.
  stem = stem.simplified();
  // Leading dots hide a file; trailing dots and blanks are dropped by Windows.
  while (stem.startsWith(QChar('.'))) stem.remove(0, 1);
  // The size counts UTF-16 units, so the cut can split a surrogate pair; the left-over half is
  // dropped, leaving 79. Trailing dots and blanks are removed after the cut because it can expose
  // new ones.
  if (stem.size() > MAX_FILE_STEM) {
    stem.truncate(MAX_FILE_STEM);
    if (stem.back().isHighSurrogate()) stem.chop(1);
  }
  while (!stem.isEmpty() && (stem.back() == QChar('.') || stem.back() == QChar(' '))) stem.chop(1);
  static const QRegularExpression reserved(
      QStringLiteral("^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\\..*)?$"),
      QRegularExpression::CaseInsensitiveOption);
  // A title such as "..." has nothing left by now and becomes "Chat.md".
  if (stem.isEmpty()) stem = QStringLiteral("Chat");
  // Device names stay reserved with an extension, so ".md" alone would not help: "con" becomes
  // "_con.md" and "nul.txt" becomes "_nul.txt.md".
  if (reserved.match(stem).hasMatch()) stem.prepend(QChar('_'));
  return stem + QStringLiteral(".md");
}

std::optional<QString> write_file_atomically(const QString& path, const QString& text) {
  QSaveFile file(path);
  // Never fall back to writing the target in place: a failure would leave half a file.
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  const QByteArray bytes = text.toUtf8();
  if (file.write(bytes) != bytes.size()) {
    // The reason is read before the clean-up calls, which could change it.
    const QString reason = file.errorString();
    file.cancelWriting();
    file.commit();  // removes the temporary file
    return reason;
  }
  // Only here does the new file take the place of path, so a failure up to this point leaves an
  // existing file as it was.
  if (!file.commit()) return file.errorString();
  return std::nullopt;
}

}  // namespace pellora::client
