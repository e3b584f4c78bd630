#pragma once
// The colours of code in an answer: the code block's fill, its token colours, inline code,
// math and table tints, one set per theme. Every token colour reads at 4.5:1 on the fill.
#include <QColor>
#include <QList>
#include <array>
#include <QString>
#include <string_view>

#include "client/ui/style/theme.h"

namespace pellora::client {

struct CodeColours {
  struct Token {
    std::string_view kind;  // keyword, type, string, number, comment, preproc, function, …
    std::string_view colour;
  };
  std::string_view block_background;  // fenced and indented code blocks
  std::string_view block_border;
  std::string_view text;              // code that is no token of its own
  std::string_view inline_background; // `inline code`
  std::string_view math;              // $math$ text
  std::string_view math_background;
  std::string_view table_header;      // the header row's fill
  std::string_view table_border;
  std::string_view label;             // the language label beside "Copy code"
  std::array<Token, 9> tokens;
};

inline constexpr CodeColours LIGHT_CODE{
    "#F6F8FA", "#D0D7DE", "#1F2328", "#EEF0F4", "#0B6130", "#EDF6EF", "#EEF1F6", "#C8D0DD",
    "#57606A",
    {{{"keyword", "#BC1A26"},
      {"type", "#8A3300"},
      {"string", "#0A3069"},
      {"number", "#0550AE"},
      {"comment", "#57606A"},
      {"preproc", "#6639BA"},
      {"function", "#6B3DC4"},
      {"variable", "#953800"},
      {"symbol", "#1F2328"}}}};

inline constexpr CodeColours DARK_CODE{
    "#1A1E26", "#343A47", "#E6EDF3", "#272C36", "#7EE787", "#1C2A22", "#232834", "#3D4452",
    "#9BA6B6",
    {{{"keyword", "#FF7B72"},
      {"type", "#FFA657"},
      {"string", "#A5D6FF"},
      {"number", "#79C0FF"},
      {"comment", "#9BA6B6"},
      {"preproc", "#F2CC60"},
      {"function", "#D2A8FF"},
      {"variable", "#FFB77C"},
      {"symbol", "#E6EDF3"}}}};

// The code colours of a palette: DARK_CODE for DARK, LIGHT_CODE otherwise.
const CodeColours& code_colours(const Palette& palette);

// The colour of a token kind; the plain code colour for a kind without one of its own.
QColor token_colour(const CodeColours& colours, std::string_view kind);

}  // namespace pellora::client
