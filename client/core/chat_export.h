#pragma once
// A chat as one Markdown file: its title, the chat's own answer instructions when it has them,
// then every message in order with its role, the model of an answer, its time (UTC), the shown
// text and the answer's sources as links. A text that leaves a code fence open (an answer cut
// off inside a block) is followed by the closing fence and a "closed" marker, so the rest of the
// file stays outside the block. Each message starts with an
// HTML comment holding a marker that no text of the chat contains, so the file reads back
// unambiguously whatever Markdown the messages hold; the comments do not show when the file is
// rendered. Pure functions except write_file_atomically; any thread.
#include <QString>
#include <optional>
#include <vector>

#include "client/core/database.h"

namespace pellora::client {

// The line naming a message's time: "*2026-12-21 15:30 UTC*" from its stored created_at.
QString message_time_line(const QString& created_at);

// The Markdown text of a chat and its messages (in the order given).
// A finished interview's questions and answers follow its final prompt, after an "interview"
// marker, in a collapsed <details> block.
QString chat_markdown(const ChatRow& chat, const std::vector<MessageRow>& messages,
                      const std::vector<InterviewRow>& interviews = {});

// A file name for the chat's export: the title with characters that file systems refuse or
// treat specially replaced by "-", white space collapsed, cut to 80 characters, never empty
// or a reserved device name, ending in ".md".
QString export_file_name(const QString& title);

// Writes text (UTF-8) to path through a temporary file in the same folder that replaces path
// only once it is completely written; on failure nothing is left behind and the result is the
// reason, otherwise absent.
std::optional<QString> write_file_atomically(const QString& path, const QString& text);

}  // namespace pellora::client
