#pragma once
// How amounts and titles read on screen: shared by the window and its dialogs.
#include <QString>

namespace pellora::client {

// "1,234.57": a comma between groups of thousands and exactly two decimals, whatever the system
// locale; negative amounts show as 0.00 (a balance is never below zero).
QString format_credits(double credits);

// The automatic chat title of a submitted text: white-space runs collapsed, trimmed, and cut to
// 45 code points plus "…" when longer than 48; empty when nothing is left.
QString auto_chat_title(const QString& text);

// The first `count` code points of text (never splitting a surrogate pair).
QString left_code_points(const QString& text, int count);

}  // namespace pellora::client
