/*
 * Looks up colours in a palette and turns a palette into the application's style sheet. The sheet
 * comes from a fixed table of rules whose declarations name colours by key in braces. For each
 * rule in table order, the selector is written out, the keys are replaced by the palette's values
 * and the result is wrapped in the braces of the sheet's syntax. Both themes share the one table,
 * so they differ only in the colours filled in.
 */
#include "client/ui/style/theme.h"

#include <algorithm>

namespace pellora::client {

// Linear search in which the first entry with the key wins. An unknown key gives an empty string
// and no error, so a mistyped key in a rule leaves a declaration such as "color: ;" in the sheet.
QString Palette::value(std::string_view key) const {
  for (const Entry& entry : entries) {
    if (entry.key == key)
      return QString::fromLatin1(entry.value.data(), qsizetype(entry.value.size()));
  }
  return {};
}

// Tells a missing key from one with an empty value, which value() cannot do.
bool Palette::contains(std::string_view key) const {
  return std::any_of(entries.begin(), entries.end(),
                     [key](const Entry& entry) { return entry.key == key; });
}

// Keys come in the order of the palette's entries.
QStringList Palette::keys() const {
  QStringList names;
  names.reserve(qsizetype(entries.size()));
  for (const Entry& entry : entries) {
    names.append(QString::fromLatin1(entry.key.data(), qsizetype(entry.key.size())));
  }
  return names;
}

// The match is exact and case-sensitive: "dark" gives DARK, while "Dark", an empty string or an
// unknown name gives LIGHT.
const Palette& palette_for_theme(QStringView theme) {
  return theme == u"dark" ? DARK : LIGHT;
}

namespace {

// One rule of the sheet, without its outer braces: stylesheet() adds those, because a brace inside
// the declarations would be taken for a colour key.
struct Rule {
  const char* selector;
  const char* declarations;  // "{key}" stands for the palette's colour of that key
};

// Order matters: where two rules of equal weight set one property, the later wins.
constexpr Rule RULES[] = {
    {"*", "font-family: 'Segoe UI'; font-size: 10pt; color: {text};"},
    {"QMainWindow, QDialog, QWidget#Root, QWidget#Page", "background: {bg}; color: {text};"},
    {"QLabel", "color: {text}; background: transparent;"},
    {"QFrame#Sidebar, QFrame#TopBar, QFrame#SettingsCard",
     "background: {panel}; border: 1px solid {border};"},
    {"QFrame#ComposerBubble",
     "background: {panel}; border: 1px solid {border}; border-radius: 18px;"},
    {"QFrame#ComposerHost", "background: {bg}; border: none;"},
    {"QFrame#ChatPill",
     "background: {panel_alt}; border: 1px solid transparent; border-radius: 13px;"},
    {"QFrame#ChatPill:hover", "background: {panel_alt}; border-color: {border};"},
    {"QFrame#ChatPill[selected=\"true\"]", "background: {accent_soft}; border-color: {accent};"},
    {"QLabel#ChatPillTitle", "color: {text}; font-weight: 600;"},
    {"QFrame#ChatPill[selected=\"true\"] QLabel#ChatPillTitle", "color: {accent};"},
    {"QFrame#Sidebar", "border-width: 0 1px 0 0;"},
    {"QFrame#ComposerHost", "background: transparent; border: none;"},
    {"QFrame#MessageCard", "background: transparent; border: none;"},
    {"QFrame#ChatEmptyState", "background: transparent; border: none;"},
    {"QFrame#ClarifyCard", "background: {panel}; border: 1px solid {border}; border-radius: 14px;"},
    {"QFrame#FinalPromptCard",
     "background: {panel}; border: 1px solid {accent}; border-radius: 14px;"},
    {"QLabel#Logo", "font-size: 22pt; font-weight: 700; color: {text};"},
    {"QLabel#Subtitle, QLabel#Muted", "color: {muted};"},
    {"QLabel#CreditBadge",
     "background: {accent_soft}; color: {accent}; border: 1px solid {border}; border-radius: 11px; "
     "padding: 5px 10px; font-weight: 700;"},
    {"QPushButton",
     "background: {panel_alt}; color: {text}; border: 1px solid {border}; border-radius: 9px; "
     "padding: 8px 12px; font-weight: 600;"},
    {"QPushButton:hover", "border-color: {accent}; background: {accent_soft};"},
    {"QPushButton:pressed", "background: {accent_soft};"},
    {"QPushButton:disabled", "color: {muted}; background: {panel_alt}; border-color: {border};"},
    {"QPushButton#PrimaryButton", "background: {accent}; color: #FFFFFF; border-color: {accent};"},
    {"QPushButton#PrimaryButton:hover", "background: {accent_hover};"},
    {"QPushButton#DangerButton", "color: {danger};"},
    {"QPushButton#GhostButton",
     "background: transparent; border: none; padding: 5px 8px; color: {muted};"},
    {"QPushButton#GhostButton:hover", "color: {accent}; background: {accent_soft};"},
    {"QPushButton#ChoiceButton",
     "text-align: left; background: {panel_alt}; color: {text}; padding: 12px 14px; "
     "border: 1px solid {border}; border-radius: 10px;"},
    {"QPushButton#ChoiceButton:hover", "border-color: {accent}; background: {accent_soft};"},
    {"QPushButton#WebToggle", "min-width: 126px; padding: 7px 11px;"},
    {"QPushButton#ChatMenuButton",
     "background: transparent; border: none; border-radius: 9px; padding: 2px; min-width: 28px; "
     "max-width: 28px; min-height: 28px; max-height: 28px; color: {muted}; font-size: 14pt; "
     "font-weight: 700;"},
    {"QPushButton#ChatMenuButton:hover", "background: {accent_soft}; color: {accent};"},
    {"QLineEdit, QTextEdit, QComboBox",
     "background: {input}; color: {text}; border: 1px solid {border}; border-radius: 9px; "
     "padding: 8px; selection-background-color: {accent}; selection-color: #FFFFFF;"},
    {"QLineEdit:focus, QTextEdit:focus, QComboBox:focus", "border-color: {accent};"},
    {"QLineEdit:read-only", "background: {panel_alt}; color: {muted};"},
    {"QComboBox QAbstractItemView",
     "background: {panel}; color: {text}; border: 1px solid {border}; "
     "selection-background-color: {accent_soft}; selection-color: {text}; outline: none;"},
    {"QListWidget", "background: transparent; color: {text}; border: none; outline: none;"},
    {"QListWidget::item",
     "color: {text}; padding: 0; margin: 0; border: none; background: transparent;"},
    {"QListWidget::item:hover", "background: transparent;"},
    {"QListWidget::item:selected", "background: transparent; color: {text};"},
    {"QScrollArea", "background: {bg}; border: none;"},
    {"QScrollArea > QWidget > QWidget", "background: {bg};"},
    {"QScrollBar:vertical", "background: transparent; width: 10px; margin: 0;"},
    {"QScrollBar::handle:vertical", "background: {scroll}; border-radius: 5px; min-height: 28px;"},
    {"QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical", "height: 0px;"},
    {"QTextBrowser", "background: transparent; color: {text}; border: none;"},
    {"QTextBrowser a", "color: {accent};"},
    {"QToolButton", "background: transparent; border: none; color: {accent}; font-weight: 600;"},
    {"QCheckBox", "spacing: 8px; color: {text};"},
    {"QCheckBox::indicator", "width: 18px; height: 18px;"},
    {"QCheckBox::indicator:unchecked",
     "border: 1px solid {border}; border-radius: 4px; background: {input};"},
    {"QCheckBox::indicator:checked",
     "border: 1px solid {accent}; border-radius: 4px; background: {accent};"},
    {"QMenu", "background: {panel}; color: {text}; border: 1px solid {border}; padding: 5px;"},
    {"QMenu::item", "padding: 7px 20px; border-radius: 6px;"},
    {"QMenu::item:selected", "background: {accent_soft}; color: {text};"},
    {"QToolTip", "background: {panel}; color: {text}; border: 1px solid {border}; padding: 5px;"},
};
// Fails the build when a rule is added or removed without changing the count here, so no rule can
// drop out of the table unnoticed.
static_assert(std::size(RULES) == 58);

// Replaces each "{key}" with the palette's colour; the templates hold no other braces.
void append_filled(QString& out, std::string_view text, const Palette& palette) {
  // Start of the text not yet copied. For "color: {text};" the braces are found at 7 and 12:
  // "color: " is copied, the key is the 12 - 7 - 1 = 4 characters from 8, and pos moves to 13,
  // where the last round copies ";".
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('{', pos);
    // No further key: the rest is copied as it stands, which also covers declarations without any
    // colour, such as "height: 0px;".
    if (open == std::string_view::npos) {
      out += QLatin1StringView(text.data() + pos, qsizetype(text.size() - pos));
      break;
    }
    // Each "{" in the table must have its "}". Without one, close would be npos, close + 1 would
    // wrap to 0, and the loop would start again from the beginning without end.
    const std::size_t close = text.find('}', open);
    out += QLatin1StringView(text.data() + pos, qsizetype(open - pos));
    out += palette.value(text.substr(open + 1, close - open - 1));
    // Continues behind the brace, so a filled-in value is never searched for keys itself.
    pos = close + 1;
  }
}

}  // namespace

// Depends on nothing but the palette, so equal palettes give equal text. application_palette()
// relies on this when it compares the application's sheet with a newly built one to tell which
// theme is active.
QString stylesheet(const Palette& palette) {
  QString sheet;
  // Room set aside to spare repeated growth while appending; it is no limit on the length.
  sheet.reserve(8192);
  // Table order is kept because it decides ties. QFrame#ComposerHost is listed twice with equal
  // weight, first with the {bg} fill and later with a transparent one, and the later background
  // applies.
  for (const Rule& rule : RULES) {
    sheet += QLatin1StringView(rule.selector);
    sheet += QLatin1StringView(" { ");
    // Only the declarations are filled; a key in a selector would reach the sheet unreplaced.
    append_filled(sheet, rule.declarations, palette);
    sheet += QLatin1StringView(" }\n");
  }
  return sheet;
}

}  // namespace pellora::client
