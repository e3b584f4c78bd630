/*
 * Appends the user's texts to the answer instructions through one helper, background before style.
 */
#include "backend/api/chat_user_texts.h"

namespace pellora::backend {
namespace {

void append_section(std::string& text, std::string_view heading, std::string_view body) {
  // Without this return an empty text would leave a bare heading in the instructions.
  if (body.empty()) return;
  text += "\n\n";
  text += heading;
  text += '\n';
  text += body;
}

}  // namespace

std::string with_user_texts(std::string instructions, std::string_view about_user,
                            std::string_view answer_style) {
  append_section(instructions, ABOUT_USER_HEADING, about_user);
  append_section(instructions, ANSWER_STYLE_HEADING, answer_style);
  return instructions;
}

}  // namespace pellora::backend
