// How the window is drawn in both themes, checked on its pixels: readable text colours, links
// in the accent, the new-chat placeholder never clipped, flat combo-box drop-downs, sign-in
// pages only as tall as they need, and colour emoji.
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/dialogs/login_dialog.h"
#include "client/ui/style/combo_box_style.h"
#include "client/ui/style/contrast.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

// What the screen shows of `widget`: its window drawn whole, cut to the widget's place, so
// the backgrounds behind transparent widgets are there too.
QImage shot(QWidget& widget) {
  QWidget* top = widget.window();
  const QRect place(widget.mapTo(top, QPoint(0, 0)), widget.size());
  return top->grab(place).toImage().convertToFormat(QImage::Format_RGB32);
}

int distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// Pixels of `image` inside `area` within `tolerance` of `colour`.
int count_near(const QImage& image, const QColor& colour, int tolerance, QRect area = {}) {
  if (area.isNull()) area = image.rect();
  area &= image.rect();
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (distance(image.pixelColor(x, y), colour) <= tolerance) ++count;
    }
  }
  return count;
}

// The pixel with the highest contrast to `background`: the core of the text's glyphs.
QColor ink(const QImage& image, const QColor& background) {
  QColor best = background;
  double ratio = 1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (const double r = contrast_ratio(pixel, background); r > ratio) {
        ratio = r;
        best = pixel;
      }
    }
  }
  return best;
}

const struct Theme {
  const char* name;
  const Palette* palette;
} THEMES[] = {{"light", &LIGHT}, {"dark", &DARK}};

class DrawingTest : public MainWindowTest {};

// Every text colour of both palettes on the backgrounds it is drawn on, as drawn.
TEST(Contrast, EveryTextColourPairOfBothPalettesReaches4p5) {
  const struct {
    const char* text;
    const char* background;
  } pairs[] = {
      {"text", "bg"},          {"text", "panel"},       {"text", "panel_alt"},
      {"text", "input"},       {"text", "accent_soft"}, {"user_text", "bg"},
      {"muted", "bg"},         {"muted", "panel"},      {"muted", "panel_alt"},
      {"muted", "input"},      {"accent", "bg"},        {"accent", "panel"},
      {"accent", "panel_alt"}, {"accent", "input"},     {"danger", "bg"},
      {"danger", "panel"},     {"danger", "panel_alt"}, {"danger", "accent_soft"},
  };
  for (const Theme& theme : THEMES) {
    const Palette& p = *theme.palette;
    for (const auto& pair : pairs) {
      EXPECT_GE(contrast_ratio(QColor(p[pair.text]), QColor(p[pair.background])), MIN_TEXT_CONTRAST)
          << theme.name << ": " << pair.text << " on " << pair.background;
    }
    // Text on the accent fills and the accent on its soft fill, with the colours the window
    // uses for them.
    for (const char* fill : {"accent", "accent_hover"}) {
      EXPECT_GE(contrast_ratio(QColor(text_on_accent(p)), QColor(p[fill])), MIN_TEXT_CONTRAST)
          << theme.name << ": text on " << fill;
    }
    EXPECT_GE(contrast_ratio(QColor(accent_on_soft(p)), QColor(p["accent_soft"])),
              MIN_TEXT_CONTRAST)
        << theme.name;
  }
  // The light palette reads as it is; the dark one needs its three overrides.
  EXPECT_TRUE(contrast_sheet(LIGHT).isEmpty());
  EXPECT_EQ(text_on_accent(LIGHT), "#FFFFFF");
  EXPECT_EQ(text_on_accent(DARK), DARK["bg"]);
  EXPECT_EQ(accent_on_soft(DARK), DARK["accent_hover"]);
  // Known ratios: black on white, and a colour on itself.
  EXPECT_NEAR(contrast_ratio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(QColor("#818CF8"), QColor("#818CF8")), 1.0, 1e-9);
}

// The same pairs measured on the screen: the ink of a primary button, a selected chat row and
// the credit badge against their fills.
TEST_F(DrawingTest, TheAccentFilledTextsReadInBothThemes) {
  for (const Theme& theme : THEMES) {
    qApp->setStyleSheet(stylesheet(*theme.palette));
    QWidget host;
    host.setStyleSheet(contrast_sheet(*theme.palette));
    auto* layout = new QVBoxLayout(&host);
    auto* button = new QPushButton("Sign in");
    button->setObjectName("PrimaryButton");
    auto* row = new ChatListRow("c1", "Holiday plans", false);
    auto* badge = new QLabel("1,000.00 Credits");
    badge->setObjectName("CreditBadge");
    layout->addWidget(button);
    layout->addWidget(row);
    layout->addWidget(badge);
    host.resize(320, 200);
    host.show();
    row->set_selected(true);
    settle();
    const struct {
      QWidget* widget;
      const char* fill;
    } parts[] = {{button, "accent"}, {row->title_label(), "accent_soft"}, {badge, "accent_soft"}};
    for (const auto& part : parts) {
      const QColor fill((*theme.palette)[part.fill]);
      const QImage image = shot(*part.widget);
      EXPECT_GT(count_near(image, fill, 6), image.width() * image.height() / 3)
          << theme.name << " " << part.fill << ": the fill is drawn";
      EXPECT_GE(contrast_ratio(ink(image, fill), fill), MIN_TEXT_CONTRAST)
          << theme.name << " " << part.fill;
    }
  }
}

// The placeholder texts of empty fields read on the field's fill as well.
TEST_F(DrawingTest, PlaceholderTextsReadInBothThemes) {
  for (const Theme& theme : THEMES) {
    store->set_setting(QStringLiteral("user:%1:theme").arg(user_id), theme.name);
    PelloraMainWindow& w = open_window();
    w.new_chat();
    w.show();
    settle();
    // The search field on the input fill, the composer on its bubble's panel.
    const struct {
      QWidget* field;
      const char* fill;
    } fields[] = {{test_seam(w).search_box(), "input"}, {test_seam(w).composer(), "panel"}};
    for (const auto& f : fields) {
      const QColor fill((*theme.palette)[f.fill]);
      const QImage image = shot(*f.field);
      const QColor text = ink(image.copy(12, 8, image.width() - 24, image.height() - 16), fill);
      EXPECT_GE(contrast_ratio(text, fill), MIN_TEXT_CONTRAST)
          << theme.name << " " << f.fill << ": " << text.name().toStdString();
    }
    window.reset();
  }
}

// Links anywhere in an answer (Markdown links, bare addresses, e-mail addresses) take the
// theme's accent, never the default blue.
TEST_F(DrawingTest, LinksInAnswersAreDrawnInTheAccent) {
  for (const Theme& theme : THEMES) {
    qApp->setStyleSheet(stylesheet(*theme.palette));
    QWidget host;
    host.setStyleSheet(QStringLiteral("background:%1;").arg((*theme.palette)["bg"]));
    auto* layout = new QVBoxLayout(&host);
    auto* card =
        new MessageWidget(*theme.palette, "m1", "assistant",
                          "Read https://example.com/a and [the docs](https://example.com/d)"
                          ", or write to ada@example.com.");
    layout->addWidget(card);
    host.resize(700, 200);
    host.show();
    settle();
    const QColor accent((*theme.palette)["accent"]);
    int anchors = 0;
    for (QTextBlock block = card->browser()->document()->begin(); block.isValid();
         block = block.next()) {
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        if (!it.fragment().charFormat().isAnchor()) continue;
        ++anchors;
        EXPECT_EQ(it.fragment().charFormat().foreground().color(), accent)
            << theme.name << ": " << it.fragment().text().toStdString();
      }
    }
    EXPECT_EQ(anchors, 3) << theme.name;
    const QImage image = shot(*card->browser());
    EXPECT_EQ(count_near(image, QColor("#0000FF"), 60), 0) << theme.name;
    EXPECT_GT(count_near(image, accent, 30), 30) << theme.name;
  }
}

// The placeholder's heading and its wrapped second line are never clipped, at any size.
TEST_F(DrawingTest, TheNewChatPlaceholderIsNeverClipped) {
  for (const Theme& theme : THEMES) {
    store->set_setting(QStringLiteral("user:%1:theme").arg(user_id), theme.name);
    PelloraMainWindow& w = open_window();
    w.new_chat();
    w.show();
    auto* frame = test_seam(w).new_chat_placeholder()->findChild<QFrame*>("ChatEmptyState");
    ASSERT_NE(frame, nullptr);
    const QList<QLabel*> labels = frame->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    for (const QSize size :
         {QSize(980, 680), QSize(1240, 820), QSize(1700, 1000), QSize(2400, 1400)}) {
      w.resize(size);
      settle();
      const QString at =
          QStringLiteral("%1 %2x%3").arg(theme.name).arg(size.width()).arg(size.height());
      EXPECT_TRUE(test_seam(w).new_chat_placeholder()->rect().contains(
          QRect(frame->mapTo(test_seam(w).new_chat_placeholder(), QPoint(0, 0)), frame->size())))
          << at.toStdString();
      const QColor bg((*theme.palette)["bg"]);
      for (QLabel* label : labels) {
        const int needed =
            label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        EXPECT_GE(label->height(), needed)
            << at.toStdString() << " " << label->text().toStdString();
        EXPECT_TRUE(frame->contentsRect().contains(label->geometry())) << at.toStdString();
        // Ink inside, none on the first or last row: nothing is cut at an edge.
        const QImage image = shot(*label);
        EXPECT_GT(image.width() * image.height() - count_near(image, bg, 24), 50)
            << at.toStdString();
        for (const int y : {0, image.height() - 1}) {
          EXPECT_EQ(count_near(image, bg, 24, QRect(0, y, image.width(), 1)), image.width())
              << at.toStdString() << " row " << y << " of " << label->text().toStdString();
        }
      }
    }
    window.reset();
  }
}

// The top bar's boxes show every entry whole beside a long title, at the smallest window too.
TEST_F(DrawingTest, TheTopBarBoxesShowTheirEntriesWhole) {
  PelloraMainWindow& w = open_window();
  w.show();
  test_seam(w).chat_title()->setText(QString(200, QChar('W')));
  for (const QSize size : {QSize(980, 680), QSize(1240, 820)}) {
    w.resize(size);
    settle();
    for (QComboBox* combo : {test_seam(w).model_combo(), test_seam(w).length_combo()}) {
      QStyleOptionComboBox option;
      option.initFrom(combo);
      option.editable = false;
      const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                         QStyle::SC_ComboBoxEditField, combo);
      for (int i = 0; i < combo->count(); ++i) {
        EXPECT_GE(field.width(), combo->fontMetrics().horizontalAdvance(combo->itemText(i)))
            << size.width() << " " << combo->itemText(i).toStdString();
      }
    }
  }
}

// The drop-down part of a combo box is flat in the input's colour, with the arrow in "muted".
TEST_F(DrawingTest, ComboBoxDropDownsAreFlatWithAThemedArrow) {
  for (const Theme& theme : THEMES) {
    qApp->setStyleSheet(stylesheet(*theme.palette));
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* combo = new QComboBox;
    combo->addItems({"Concise", "Balanced"});
    style_combo_box(combo, *theme.palette);
    layout->addWidget(combo);
    host.resize(260, 80);
    host.show();
    settle();
    const QImage image = shot(*combo);
    const Palette& p = *theme.palette;
    // The drop-down: the last 29 pixels of the box, its border included. Each pixel is one of
    // the box's own colours or a blend of two that meet there (antialiasing): the input fill
    // with the arrow or the border, the border with what lies outside it. A bevel's shadow
    // or highlight is none of these.
    const QRect drop(image.width() - 29, 0, 29, image.height());
    const QColor outside = image.pixelColor(0, 0);
    const std::pair<QColor, QColor> blends[] = {
        {QColor(p["input"]), QColor(p["muted"])},
        {QColor(p["input"]), QColor(p["border"])},
        {QColor(p["input"]), QColor(p["accent"])},
        {outside, QColor(p["border"])},
        {outside, QColor(p["accent"])},
    };
    int foreign = 0;
    for (int y = drop.top(); y <= drop.bottom(); ++y) {
      for (int x = drop.left(); x <= drop.right(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        bool known = false;
        for (const auto& [a, b] : blends) {
          known = known || distance(pixel, a) + distance(pixel, b) <= distance(a, b) + 40;
        }
        if (!known) ++foreign;
      }
    }
    EXPECT_EQ(foreign, 0) << theme.name << ": a bevel or edge in the drop-down";
    EXPECT_GT(count_near(image, QColor(p["muted"]), 40, drop), 8) << theme.name << ": no arrow";
    EXPECT_GT(count_near(image, QColor(p["input"]), 6, drop), drop.width() * drop.height() / 3)
        << theme.name;
  }
}

// Each sign-in page is as tall as its own fields: no gap under "Password".
TEST_F(DrawingTest, EachSignInPageIsOnlyAsTallAsItNeeds) {
  qApp->setStyleSheet(stylesheet(DARK));
  LoginDialog dialog(store.get());
  dialog.show();
  settle();
  const int gap =
      dialog.login_button->mapTo(&dialog, QPoint(0, 0)).y() -
      dialog.login_password->mapTo(&dialog, QPoint(0, dialog.login_password->height())).y();
  EXPECT_LE(gap, 24);
  const int sign_in_height = dialog.height();
  dialog.show_create_button->click();
  settle();
  EXPECT_GT(dialog.height(), sign_in_height + 60);
  EXPECT_TRUE(dialog.rect().contains(QRect(dialog.create_back_button->mapTo(&dialog, QPoint(0, 0)),
                                           dialog.create_back_button->size())));
  dialog.create_back_button->click();
  settle();
  EXPECT_EQ(dialog.height(), sign_in_height);
}

// An emoji in an answer is drawn in colour where a colour emoji font is installed.
TEST_F(DrawingTest, EmojiInAnAnswerIsDrawnInColour) {
  if (!QFontDatabase::families().contains("Noto Color Emoji")) {
    GTEST_SKIP() << "no colour emoji font (scripts/bootstrap installs fonts-noto-color-emoji)";
  }
  qApp->setStyleSheet(stylesheet(DARK));
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  auto* card =
      new MessageWidget(DARK, "m1", "assistant", QString::fromUtf8("Well done \U0001F389"));
  layout->addWidget(card);
  host.resize(500, 150);
  host.show();
  settle();
  const QImage image = shot(*card->browser());
  int coloured = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (pixel.hsvSaturation() > 120 && pixel.value() > 120) ++coloured;
    }
  }
  EXPECT_GT(coloured, 20);
}

}  // namespace
}  // namespace pellora::client::testing
