#pragma once
// The two themes: palettes of 17 named colours, and the application style sheet built from one.
// The palettes are compile-time constants, safe to read from anywhere at any time.
#include <QString>
#include <QStringList>
#include <QStringView>
#include <array>
#include <string_view>

namespace pellora::client {

struct Palette {
  struct Entry {
    std::string_view key;
    std::string_view value;  // "#RRGGBB" with upper-case digits, or "transparent"
    friend constexpr bool operator==(const Entry&, const Entry&) = default;
  };
  std::array<Entry, 17> entries;

  // The colour of key ("accent", "panel_alt", …); an empty text for a key that is not one of
  // the 17 (contains() tells them apart).
  QString value(std::string_view key) const;
  QString operator[](std::string_view key) const { return value(key); }
  bool contains(std::string_view key) const;
  QStringList keys() const;

  friend constexpr bool operator==(const Palette&, const Palette&) = default;
};

inline constexpr Palette LIGHT{{{
    {"bg", "#F4F6FA"},
    {"panel", "#FFFFFF"},
    {"panel_alt", "#E9EDF5"},
    {"text", "#111827"},
    {"muted", "#526077"},
    {"border", "#C8D0DD"},
    {"accent", "#4F46E5"},
    {"accent_hover", "#4338CA"},
    {"accent_soft", "#E7E7FF"},
    {"user_bubble", "transparent"},
    {"user_text", "#111827"},
    {"assistant_bubble", "transparent"},
    {"danger", "#B42336"},
    {"success", "#067647"},
    {"warning", "#9A6700"},
    {"input", "#FFFFFF"},
    {"scroll", "#AEB8C8"},
}}};

inline constexpr Palette DARK{{{
    {"bg", "#0F1116"},
    {"panel", "#171A21"},
    {"panel_alt", "#222630"},
    {"text", "#F4F6FA"},
    {"muted", "#AEB7C7"},
    {"border", "#343A47"},
    {"accent", "#818CF8"},
    {"accent_hover", "#9AA3FF"},
    {"accent_soft", "#292D50"},
    {"user_bubble", "transparent"},
    {"user_text", "#F4F6FA"},
    {"assistant_bubble", "transparent"},
    {"danger", "#FF7A8A"},
    {"success", "#52D6A1"},
    {"warning", "#F2C56B"},
    {"input", "#1E222B"},
    {"scroll", "#454D5B"},
}}};

// The palette of a theme setting: DARK only for exactly "dark", LIGHT for anything else.
const Palette& palette_for_theme(QStringView theme);

// The application style sheet for palette: 58 rules, one per line, "selector { decl; … }".
QString stylesheet(const Palette& palette);

}  // namespace pellora::client
