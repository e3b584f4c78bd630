#pragma once
// What the user told Pellora about themselves and about the answers they want, appended to the
// answer call's instructions. With both texts empty the instructions are left as they are.
#include <string>
#include <string_view>

namespace pellora::backend {

inline constexpr std::string_view ABOUT_USER_HEADING = "About the user:";
inline constexpr std::string_view ANSWER_STYLE_HEADING = "The user asks that answers be:";

// `instructions`, then for each non-empty text a blank line, its heading and the text.
std::string with_user_texts(std::string instructions, std::string_view about_user,
                            std::string_view answer_style);

}  // namespace pellora::backend
