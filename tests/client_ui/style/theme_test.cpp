// The two palettes, the theme-setting rule, the exact style sheet and how Qt applies it.
#include "client/ui/style/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QVBoxLayout>
#include <memory>
#include <vector>

using namespace pellora::client;

namespace {

// The rules as the product's look defines them, {key} standing for the palette's colour.
struct RuleText {
  // Copied into the sheet as it stands, since expected_rule passes only the declarations through
  // fill. A placeholder written here would stay unfilled.
  const char* selector;
  // Declarations joined by "; " but without the last semicolon, which expected_rule adds. One
  // written here would come out doubled.
  const char* declarations;
};

// The order is part of the expectation: where two rules match with equal weight, the later one
// wins in Qt. QFrame#Sidebar first gets a full 1px border from the rule it shares with the top
// bar, then a later rule narrows it to the right edge with "0 1px 0 0". The table is built on the
// first call, and callers share it by reference.
const std::vector<RuleText>& expected_rules() {
  static const std::vector<RuleText> rules = {
      {"*", "font-family: 'Segoe UI'; font-size: 10pt; color: {text}"},
      {"QMainWindow, QDialog, QWidget#Root, QWidget#Page", "background: {bg}; color: {text}"},
      {"QLabel", "color: {text}; background: transparent"},
      {"QFrame#Sidebar, QFrame#TopBar, QFrame#SettingsCard",
       "background: {panel}; border: 1px solid {border}"},
      {"QFrame#ComposerBubble",
       "background: {panel}; border: 1px solid {border}; border-radius: 18px"},
      {"QFrame#ComposerHost", "background: {bg}; border: none"},
      {"QFrame#ChatPill",
       "background: {panel_alt}; border: 1px solid transparent; border-radius: 13px"},
      {"QFrame#ChatPill:hover", "background: {panel_alt}; border-color: {border}"},
      {"QFrame#ChatPill[selected=\"true\"]", "background: {accent_soft}; border-color: {accent}"},
      {"QLabel#ChatPillTitle", "color: {text}; font-weight: 600"},
      {"QFrame#ChatPill[selected=\"true\"] QLabel#ChatPillTitle", "color: {accent}"},
      {"QFrame#Sidebar", "border-width: 0 1px 0 0"},
      {"QFrame#ComposerHost", "background: transparent; border: none"},
      {"QFrame#MessageCard", "background: transparent; border: none"},
      {"QFrame#ChatEmptyState", "background: transparent; border: none"},
      {"QFrame#ClarifyCard",
       "background: {panel}; border: 1px solid {border}; border-radius: 14px"},
      {"QFrame#FinalPromptCard",
       "background: {panel}; border: 1px solid {accent}; border-radius: 14px"},
      {"QLabel#Logo", "font-size: 22pt; font-weight: 700; color: {text}"},
      {"QLabel#Subtitle, QLabel#Muted", "color: {muted}"},
      {"QLabel#CreditBadge",
       "background: {accent_soft}; color: {accent}; border: 1px solid {border}; border-radius: "
       "11px; "
       "padding: 5px 10px; font-weight: 700"},
      {"QPushButton",
       "background: {panel_alt}; color: {text}; border: 1px solid {border}; border-radius: 9px; "
       "padding: 8px 12px; font-weight: 600"},
      {"QPushButton:hover", "border-color: {accent}; background: {accent_soft}"},
      {"QPushButton:pressed", "background: {accent_soft}"},
      {"QPushButton:disabled", "color: {muted}; background: {panel_alt}; border-color: {border}"},
      {"QPushButton#PrimaryButton", "background: {accent}; color: #FFFFFF; border-color: {accent}"},
      {"QPushButton#PrimaryButton:hover", "background: {accent_hover}"},
      {"QPushButton#DangerButton", "color: {danger}"},
      {"QPushButton#GhostButton",
       "background: transparent; border: none; padding: 5px 8px; color: {muted}"},
      {"QPushButton#GhostButton:hover", "color: {accent}; background: {accent_soft}"},
      {"QPushButton#ChoiceButton",
       "text-align: left; background: {panel_alt}; color: {text}; padding: 12px 14px; border: 1px "
       "solid {border}; border-radius: 10px"},
      {"QPushButton#ChoiceButton:hover", "border-color: {accent}; background: {accent_soft}"},
      {"QPushButton#WebToggle", "min-width: 126px; padding: 7px 11px"},
      {"QPushButton#ChatMenuButton",
       "background: transparent; border: none; border-radius: 9px; padding: 2px; min-width: 28px; "
       "max-width: 28px; min-height: 28px; max-height: 28px; color: {muted}; font-size: 14pt; "
       "font-weight: 700"},
      {"QPushButton#ChatMenuButton:hover", "background: {accent_soft}; color: {accent}"},
      {"QLineEdit, QTextEdit, QComboBox",
       "background: {input}; color: {text}; border: 1px solid {border}; border-radius: 9px; "
       "padding: "
       "8px; selection-background-color: {accent}; selection-color: #FFFFFF"},
      {"QLineEdit:focus, QTextEdit:focus, QComboBox:focus", "border-color: {accent}"},
      {"QLineEdit:read-only", "background: {panel_alt}; color: {muted}"},
      {"QComboBox QAbstractItemView",
       "background: {panel}; color: {text}; border: 1px solid {border}; "
       "selection-background-color: "
       "{accent_soft}; selection-color: {text}; outline: none"},
      {"QListWidget", "background: transparent; color: {text}; border: none; outline: none"},
      {"QListWidget::item",
       "color: {text}; padding: 0; margin: 0; border: none; background: transparent"},
      {"QListWidget::item:hover", "background: transparent"},
      {"QListWidget::item:selected", "background: transparent; color: {text}"},
      {"QScrollArea", "background: {bg}; border: none"},
      {"QScrollArea > QWidget > QWidget", "background: {bg}"},
      {"QScrollBar:vertical", "background: transparent; width: 10px; margin: 0"},
      {"QScrollBar::handle:vertical", "background: {scroll}; border-radius: 5px; min-height: 28px"},
      {"QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical", "height: 0px"},
      {"QTextBrowser", "background: transparent; color: {text}; border: none"},
      {"QTextBrowser a", "color: {accent}"},
      {"QToolButton", "background: transparent; border: none; color: {accent}; font-weight: 600"},
      {"QCheckBox", "spacing: 8px; color: {text}"},
      {"QCheckBox::indicator", "width: 18px; height: 18px"},
      {"QCheckBox::indicator:unchecked",
       "border: 1px solid {border}; border-radius: 4px; background: {input}"},
      {"QCheckBox::indicator:checked",
       "border: 1px solid {accent}; border-radius: 4px; background: {accent}"},
      {"QMenu", "background: {panel}; color: {text}; border: 1px solid {border}; padding: 5px"},
      {"QMenu::item", "padding: 7px 20px; border-radius: 6px"},
      {"QMenu::item:selected", "background: {accent_soft}; color: {text}"},
      {"QToolTip", "background: {panel}; color: {text}; border: 1px solid {border}; padding: 5px"},
  };
  return rules;
}

// Copies the text piece by piece and puts the palette's colour where each {key} stands. With
// LIGHT, "color: {text}" matches from 7 to 13, so "color: " and "#111827" are appended and nothing
// is left after position 13. Text without placeholders comes back unchanged.
QString fill(QString text, const Palette& palette) {
  // Only lowercase letters and underscores form a key; a key with a digit or capital would not
  // match and would stay in the output in its braces.
  static const QRegularExpression placeholder(QStringLiteral(R"(\{([a-z_]+)\})"));
  QString out;
  // End of the previous match in the input. Positions refer to the untouched input, not to the
  // growing output, so colours longer or shorter than their placeholders do not shift later ones.
  qsizetype last = 0;
  for (auto it = placeholder.globalMatch(text); it.hasNext();) {
    const auto match = it.next();
    out += text.mid(last, match.capturedStart() - last);
    const QByteArray key = match.captured(1).toLatin1();
    // A misspelt key in the table is reported here by name. It has to be EXPECT: a failing ASSERT
    // returns without a value, which does not compile in a function that returns QString.
    EXPECT_TRUE(palette.contains(key.toStdString())) << key.constData();
    out += palette[key.toStdString()];
    last = match.capturedEnd();
  }
  return out + text.mid(last);
}

// "a; b; c" -> "a; b; c;" : every declaration ends with ";".
QString expected_rule(const RuleText& rule, const Palette& palette) {
  // The pair "QCheckBox::indicator" and "width: 18px; height: 18px" becomes "QCheckBox::indicator
  // { width: 18px; height: 18px; }". Spaces count, because the tests compare this text exactly.
  return QString::fromLatin1(rule.selector) + " { " +
         fill(QString::fromLatin1(rule.declarations), palette) + "; }";
}

// One rule per line. The sheet ends with a newline, so without SkipEmptyParts the list would have
// an empty 59th entry. Blank lines are dropped here too; only the comparison of the whole sheet
// notices those.
QStringList sheet_rules(const QString& sheet) {
  QStringList rules = sheet.split('\n', Qt::SkipEmptyParts);
  return rules;
}

}  // namespace

TEST(Palettes, HaveTheSameSeventeenKeysAndWellFormedColours) {
  const QStringList keys = {
      "bg",     "panel",        "panel_alt",   "text",        "muted",     "border",
      "accent", "accent_hover", "accent_soft", "user_bubble", "user_text", "assistant_bubble",
      "danger", "success",      "warning",     "input",       "scroll"};
  // Hex digits must be capitals, so "#ffffff" fails although QColor would accept it. The word
  // "transparent" is allowed because the bubble colours use it.
  const QRegularExpression colour(QStringLiteral("^(#[0-9A-F]{6}|transparent)$"));
  for (const Palette* palette : {&LIGHT, &DARK}) {
    // Compares the lists in sequence, so a key that is present but in another place fails as well.
    EXPECT_EQ(palette->keys(), keys);
    for (const QString& key : keys) {
      EXPECT_TRUE(colour.match(palette->value(key.toStdString())).hasMatch())
          << key.toStdString() << " = " << palette->value(key.toStdString()).toStdString();
    }
  }
  // Keys match whole: "accent_hover" exists, but a longer name that starts with it does not count.
  EXPECT_FALSE(LIGHT.contains("accent_hovered"));
  // Looking up an unknown key gives an empty string instead of stopping the program, so a typing
  // error in a key shows up only as a missing colour.
  EXPECT_TRUE(LIGHT.value("no_such_colour").isEmpty());
  EXPECT_NE(LIGHT, DARK);
}

TEST(Palettes, KeyColoursOfBothThemes) {
  struct Case {
    const Palette* palette;
    const char* key;
    const char* colour;
  };
  const Case cases[] = {
      {&LIGHT, "bg", "#F4F6FA"},
      {&DARK, "bg", "#0F1116"},
      {&LIGHT, "accent", "#4F46E5"},
      {&DARK, "accent", "#818CF8"},
      {&LIGHT, "accent_hover", "#4338CA"},
      {&DARK, "accent_hover", "#9AA3FF"},
      {&LIGHT, "accent_soft", "#E7E7FF"},
      {&DARK, "accent_soft", "#292D50"},
      {&LIGHT, "panel_alt", "#E9EDF5"},
      {&DARK, "panel_alt", "#222630"},
      {&LIGHT, "muted", "#526077"},
      {&DARK, "muted", "#AEB7C7"},
      {&LIGHT, "danger", "#B42336"},
      {&DARK, "danger", "#FF7A8A"},
      {&LIGHT, "input", "#FFFFFF"},
      {&DARK, "input", "#1E222B"},
      {&LIGHT, "scroll", "#AEB8C8"},
      {&DARK, "scroll", "#454D5B"},
      {&LIGHT, "user_bubble", "transparent"},
      {&DARK, "assistant_bubble", "transparent"},
  };
  for (const Case& c : cases) {
    // Compared as text rather than as QColor, so a change in the case of the hex digits fails too.
    EXPECT_EQ(c.palette->value(c.key), QString::fromLatin1(c.colour)) << c.key;
  }
}

TEST(Palettes, OnlyExactlyDarkGivesTheDarkTheme) {
  struct Case {
    const char* setting;
    const Palette* expected;
  };
  // The setting is neither trimmed nor case-folded: "Dark" and "dark " both fall back to the light
  // palette, as do the empty string and unknown names.
  const Case cases[] = {
      {"dark", &DARK},   {"light", &LIGHT}, {"", &LIGHT},     {"Dark", &LIGHT},
      {" dark", &LIGHT}, {"dark ", &LIGHT}, {"DARK", &LIGHT}, {"blue", &LIGHT},
  };
  for (const Case& c : cases) {
    // Compares addresses: palette_for_theme must return a reference to LIGHT or DARK itself. A
    // copy with equal colours would fail.
    EXPECT_EQ(&palette_for_theme(QString::fromLatin1(c.setting)), c.expected) << c.setting;
  }
  // A null QString, as opposed to the empty but non-null one that the table makes from "".
  EXPECT_EQ(&palette_for_theme(QString()), &LIGHT);
}

TEST(Stylesheet, IsTheFiftyEightRulesInOrderForBothPalettes) {
  // ASSERT, because the loop below uses indexes from this table on the sheet's rules. Both sizes
  // must be 58 before any rule is read, or the index could run past the end of the shorter list.
  ASSERT_EQ(expected_rules().size(), 58u);
  for (const Palette* palette : {&LIGHT, &DARK}) {
    const QString sheet = stylesheet(*palette);
    const QStringList rules = sheet_rules(sheet);
    ASSERT_EQ(rules.size(), 58);
    QString expected_sheet;
    for (std::size_t i = 0; i < expected_rules().size(); ++i) {
      const QString expected = expected_rule(expected_rules()[i], *palette);
      // Compared one by one first, so a failure names the rule at fault. The number in the message
      // counts from 1, unlike the list index.
      EXPECT_EQ(rules[qsizetype(i)], expected) << "rule " << i + 1;
      expected_sheet += expected + "\n";
    }
    // Checks what the split removed: one newline after each rule, the last included, and no blank
    // lines.
    EXPECT_EQ(sheet, expected_sheet);
    EXPECT_FALSE(sheet.contains('{' + QString("text") + '}'));  // every placeholder filled
    // Each rule has exactly one pair of braces, so an unfilled placeholder of any key would push
    // these counts above 58.
    EXPECT_EQ(sheet.count('{'), 58);
    EXPECT_EQ(sheet.count('}'), 58);
  }
}

TEST(Stylesheet, KeyRulesByteForByte) {
  struct Case {
    const Palette* palette;
    const char* rule;
  };
  // The colours are written out here, so these cases depend neither on fill nor on the palette
  // lookup. A mistake shared by the table and the sheet would still show.
  const Case cases[] = {
      {&DARK,
       "QPushButton#PrimaryButton { background: #818CF8; color: #FFFFFF; border-color: #818CF8; }"},
      {&DARK, "QPushButton#PrimaryButton:hover { background: #9AA3FF; }"},
      {&LIGHT,
       "QPushButton#PrimaryButton { background: #4F46E5; color: #FFFFFF; border-color: #4F46E5; }"},
      {&LIGHT, "QPushButton#PrimaryButton:hover { background: #4338CA; }"},
      {&LIGHT, "* { font-family: 'Segoe UI'; font-size: 10pt; color: #111827; }"},
      {&DARK, "QFrame#ComposerHost { background: #0F1116; border: none; }"},
      {&DARK, "QFrame#ComposerHost { background: transparent; border: none; }"},
      {&LIGHT,
       "QFrame#ChatPill[selected=\"true\"] { background: #E7E7FF; border-color: #4F46E5; }"},
      {&LIGHT, "QFrame#ChatPill[selected=\"true\"] QLabel#ChatPillTitle { color: #4F46E5; }"},
      {&DARK, "QLineEdit:read-only { background: #222630; color: #AEB7C7; }"},
      {&LIGHT, "QLineEdit:read-only { background: #E9EDF5; color: #526077; }"},
      {&DARK,
       "QScrollBar::handle:vertical { background: #454D5B; border-radius: 5px; min-height: 28px; "
       "}"},
  };
  for (const Case& c : cases) {
    // Looks for a whole entry of the list, not for a part of the sheet, so a rule with extra
    // declarations does not match.
    EXPECT_TRUE(sheet_rules(stylesheet(*c.palette)).contains(QString::fromUtf8(c.rule))) << c.rule;
  }
  // The transparent composer host comes after the rule that gives it the page colour.
  const QStringList rules = sheet_rules(stylesheet(DARK));
  // Indexes count from 0, so these are the sixth and thirteenth rules. Both have the same
  // selector, so the later one decides the background. Swapping them would bring the page colour
  // back behind the composer.
  EXPECT_EQ(rules.indexOf("QFrame#ComposerHost { background: #0F1116; border: none; }"), 5);
  EXPECT_EQ(rules.indexOf("QFrame#ComposerHost { background: transparent; border: none; }"), 12);
}

// ---- Qt applies the sheet -----------------------------------------------------------------------

namespace {

// Global because a Qt message handler is a plain function and cannot carry state. SetUp empties
// it, so each test sees only its own messages.
QStringList g_style_warnings;

// Style-sheet complaints only; the offscreen platform has warnings of its own.
void collect_warnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // Debug and info messages are dropped even if they mention styles. Nothing is passed on to the
  // previous handler, so other warnings also stay silent while a test runs.
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  if (message.contains("Could not parse") || message.contains("style", Qt::CaseInsensitive) ||
      message.contains("Unknown property", Qt::CaseInsensitive)) {
    g_style_warnings.append(message);
  }
}

// Creates the application on the first call and returns the same one afterwards, as Qt allows only
// one at a time. The arguments are static because QApplication keeps using argc and argv after its
// constructor returns.
QApplication& application() {
  static int argc = 1;
  static char name[] = "theme_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Must come before the constructor, which picks the platform plugin. With "offscreen" the
    // tests need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Draws the widget with its children into an image and returns the middle pixel; a 160x48 button
// is sampled at (80, 24). The widget need not be shown first. Callers must keep text and other
// details away from that point.
QColor centre_colour(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32);
  // A pixel that nothing paints stays magenta, which matches none of the colours expected here, so
  // a missing background cannot pass by chance.
  image.fill(Qt::magenta);
  widget.render(&image);
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

// An unknown key gives an empty string and so an invalid QColor, which equals no painted pixel.
QColor colour(const Palette& palette, const char* key) {
  return QColor(palette.value(key));
}

// Qt does not re-evaluate selectors such as [selected="true"] when a dynamic property changes.
// Unpolishing and polishing makes the style match its rules again for this widget.
void repolish(QWidget& widget) {
  widget.style()->unpolish(&widget);
  widget.style()->polish(&widget);
  widget.update();
}

}  // namespace

// Runs each test once per palette, with the palette's address as parameter. The sheet is set on
// the whole application, so widgets a test creates pick it up without further setup.
class AppliedStylesheet : public ::testing::TestWithParam<const Palette*> {
 protected:
  void SetUp() override {
    // Comes first because qApp is null until the application exists.
    application();
    g_style_warnings.clear();
    // Installed before the sheet is set, so that complaints raised while it is applied are
    // collected too.
    previous_ = qInstallMessageHandler(collect_warnings);
    qApp->setStyleSheet(stylesheet(*GetParam()));
  }
  void TearDown() override { qInstallMessageHandler(previous_); }

  // The handler that was active before SetUp, put back by TearDown so that later tests report
  // their messages as usual.
  QtMessageHandler previous_ = nullptr;
};

TEST_P(AppliedStylesheet, ParsesWithoutWarningsOnEveryNamedWidget) {
  const Palette& palette = *GetParam();
  QWidget root;
  root.setObjectName("Root");
  // Widgets added to this layout become children of root, which deletes them when the test ends.
  auto* layout = new QVBoxLayout(&root);
  for (const char* name :
       {"Sidebar", "TopBar", "SettingsCard", "ComposerBubble", "ComposerHost", "ChatPill",
        "MessageCard", "ChatEmptyState", "ClarifyCard", "FinalPromptCard"}) {
    // The type matters as well as the name: the rules say QFrame#Sidebar, so a plain QWidget with
    // the same object name would not match.
    auto* frame = new QFrame;
    frame->setObjectName(name);
    layout->addWidget(frame);
  }
  for (const char* name : {"Logo", "Subtitle", "Muted", "CreditBadge", "ChatPillTitle"}) {
    auto* label = new QLabel(name);
    label->setObjectName(name);
    layout->addWidget(label);
  }
  for (const char* name : {"PrimaryButton", "DangerButton", "GhostButton", "ChoiceButton",
                           "WebToggle", "ChatMenuButton"}) {
    auto* button = new QPushButton(name);
    button->setObjectName(name);
    layout->addWidget(button);
  }
  // Needed for the QLineEdit:read-only rule, which depends on the widget's state and not on a
  // name.
  auto* read_only = new QLineEdit("someone@example.com");
  read_only->setReadOnly(true);
  layout->addWidget(read_only);
  root.resize(400, 900);
  // Showing the tree, handling its events and grabbing it makes Qt polish and paint each widget,
  // so complaints from any of these steps reach g_style_warnings before the checks.
  root.show();
  application().processEvents();
  (void)root.grab();

  for (const QString& warning : g_style_warnings) {
    EXPECT_FALSE(warning.contains("Could not parse")) << warning.toStdString();
  }
  EXPECT_TRUE(g_style_warnings.isEmpty()) << g_style_warnings.join('\n').toStdString();
  EXPECT_EQ(root.findChild<QPushButton*>("PrimaryButton")->palette().color(QPalette::ButtonText),
            QColor("#FFFFFF"));
  // Muted shows that the read-only rule won over the general QLineEdit rule, which would give the
  // "text" colour.
  EXPECT_EQ(read_only->palette().color(QPalette::Text), colour(palette, "muted"));
}

TEST_P(AppliedStylesheet, PrimaryButtonIsAccentWithWhiteText) {
  const Palette& palette = *GetParam();
  QPushButton button;  // no text over the sampled pixel
  button.setObjectName("PrimaryButton");
  button.resize(160, 48);
  // Rendering also polishes the button, which is never shown. The palette check after it relies on
  // that to see the sheet's text colour.
  EXPECT_EQ(centre_colour(button), colour(palette, "accent"));
  EXPECT_EQ(button.palette().color(QPalette::ButtonText), QColor("#FFFFFF"));
}

TEST_P(AppliedStylesheet, SelectedChatRowFollowsItsProperty) {
  const Palette& palette = *GetParam();
  QFrame pill;
  pill.setObjectName("ChatPill");
  // Spaces leave no ink, and the label is kept to 10x10 in the corner, far from the sampled pixel
  // at (100, 30).
  auto* title = new QLabel(QString(200, QChar(' ')), &pill);
  title->setObjectName("ChatPillTitle");
  pill.resize(200, 60);
  title->setGeometry(0, 0, 10, 10);
  EXPECT_EQ(centre_colour(pill), colour(palette, "panel_alt"));

  // The boolean is compared as the string "true" in the selector. In the light theme the fill goes
  // from #E9EDF5 to #E7E7FF.
  pill.setProperty("selected", true);
  repolish(pill);
  // The title has no property of its own; its rule depends on the pill's. It is therefore polished
  // again too, after the pill has changed.
  repolish(*title);
  EXPECT_EQ(centre_colour(pill), colour(palette, "accent_soft"));
  EXPECT_EQ(title->palette().color(QPalette::WindowText), colour(palette, "accent"));

  // The way back is tested as well: false must stop the selected rules from matching, so that fill
  // and title return to their normal colours.
  pill.setProperty("selected", false);
  repolish(pill);
  repolish(*title);
  EXPECT_EQ(centre_colour(pill), colour(palette, "panel_alt"));
  EXPECT_EQ(title->palette().color(QPalette::WindowText), colour(palette, "text"));
}

TEST_P(AppliedStylesheet, ComposerHostIsTransparentOverItsParent) {
  const Palette& palette = *GetParam();
  QFrame bar;  // a panel-coloured parent: the host must show it, not the page colour
  bar.setObjectName("TopBar");
  auto* host = new QFrame(&bar);
  host->setObjectName("ComposerHost");
  bar.resize(200, 80);
  // Covers x 20 to 179 and y 20 to 59, so the bar's middle pixel at (100, 40) lies under the host.
  // Moved off that point, the host would no longer be tested.
  host->setGeometry(20, 20, 160, 40);
  bar.show();
  application().processEvents();
  EXPECT_EQ(centre_colour(bar), colour(palette, "panel"));
  // Without this difference the check above would prove nothing, since a host painted in the page
  // colour would look the same as a transparent one.
  EXPECT_NE(colour(palette, "panel"), colour(palette, "bg"));
}

INSTANTIATE_TEST_SUITE_P(Themes, AppliedStylesheet, ::testing::Values(&LIGHT, &DARK),
                         [](const auto& info) {
                           // Replaces the default index suffix, so that a failing test ends in
                           // /Light or /Dark. GoogleTest needs these names to be unique and free
                           // of spaces and punctuation.
                           return std::string(info.param == &DARK ? "Dark" : "Light");
                         });
