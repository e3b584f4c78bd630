/*
 * Picks the set of code colours that goes with a palette and looks up token kinds in it by linear
 * search, falling back to the plain code colour.
 */
#include "client/ui/style/code_colours.h"

namespace pellora::client {

const CodeColours& code_colours(const Palette& palette) {
  return palette == DARK ? DARK_CODE : LIGHT_CODE;
}

QColor token_colour(const CodeColours& colours, std::string_view kind) {
  for (const CodeColours::Token& token : colours.tokens) {
    if (token.kind == kind) {
      return QColor(QString::fromLatin1(token.colour.data(), qsizetype(token.colour.size())));
    }
  }
  return QColor(QString::fromLatin1(colours.text.data(), qsizetype(colours.text.size())));
}

}  // namespace pellora::client
