// The settings dialog's "About you" and "How answers should be": two boxes, each with a count
// of its characters against the bound. A text past the bound is refused on save, never cut.
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "client/core/user_texts.h"
#include "client/ui/dialogs/settings_dialog.h"

namespace pellora::client {
namespace {

// Height of each box in pixels; longer text scrolls inside it instead of stretching the dialog.
constexpr int TEXT_BOX_HEIGHT = 84;

// Measures the trimmed text, because that is what values() hands on: blanks around the text do not
// use up the bound. The fixed English locale groups digits the same way on every system, so a
// length of 1234 shows as "1,234".
QString count_text(const QString& text) {
  const QLocale locale(QLocale::English);
  return QStringLiteral("%1 / %2").arg(locale.toString(user_text_length(text.trimmed())),
                                       locale.toString(MAX_USER_TEXT_LENGTH));
}

// Returns the box and hands the count label back through `count`, which must not be null. Both are
// children of `parent`, which deletes them.
PlainPasteTextEdit* add_text_box(QVBoxLayout* box, QWidget* parent, const QString& heading,
                                 const QString& placeholder, const QString& text, QLabel** count) {
  auto* label = new QLabel(heading, parent);
  label->setStyleSheet("font-weight:600;");
  auto* edit = new PlainPasteTextEdit(parent);
  edit->setPlainText(text);
  edit->setPlaceholderText(placeholder);
  // Tab moves on to the next widget instead of typing a tab character, so keyboard users can leave
  // the box.
  edit->setTabChangesFocus(true);
  edit->setFixedHeight(TEXT_BOX_HEIGHT);
  label->setBuddy(edit);
  *count = new QLabel(count_text(text), parent);
  (*count)->setObjectName("Muted");
  (*count)->setAlignment(Qt::AlignRight);
  // The lambda needs the label itself. `count` is only the address of the caller's pointer, so the
  // label pointer is copied and captured by value.
  QLabel* shown = *count;
  // The label is the connection's context object, so the connection ends when either the box or
  // the label is destroyed.
  QObject::connect(edit, &QTextEdit::textChanged, shown, [edit, shown] {
    const QString now = edit->toPlainText();
    // Rewrites the whole label on each change, so the suffix added below disappears once the text
    // fits again. A text exactly at the bound still counts as fitting.
    shown->setText(count_text(now));
    // Past the bound the count says so in its own words, not by colour alone.
    if (user_text_length(now.trimmed()) > MAX_USER_TEXT_LENGTH) {
      shown->setText(shown->text() + QStringLiteral(" (too long)"));
    }
  });
  box->addWidget(label);
  box->addWidget(edit);
  box->addWidget(*count);
  return edit;
}

}  // namespace

// Fills all four members for the two boxes and appends their card to the dialog's layout, so the
// place of the call in the constructor decides where the card appears. A missing settings entry
// gives an empty box, which then shows its placeholder.
void SettingsDialog::_build_user_texts(QVBoxLayout* layout,
                                       const QMap<QString, QString>& settings) {
  auto* card = new QFrame(this);
  card->setObjectName("SettingsCard");
  auto* box = new QVBoxLayout(card);
  box->setContentsMargins(18, 12, 18, 12);
  box->setSpacing(4);
  _about_edit =
      add_text_box(box, card, "About you", "Role, experience, location, units, tools you use",
                   settings.value("about_you"), &_about_count);
  _style_edit = add_text_box(box, card, "How answers should be", "Tone, format, language",
                             settings.value("answer_style"), &_style_count);
  layout->addWidget(card);
}

// Checks "About you" first, so when both texts are too long only that one is reported until it is
// shortened. _save() treats an empty result as permission to go on. The bound is formatted as in
// the counts, so the warning and the label show the same number.
QString SettingsDialog::_user_text_refusal() const {
  const QString bound = QLocale(QLocale::English).toString(MAX_USER_TEXT_LENGTH);
  if (!bounded_user_text(_about_edit->toPlainText())) {
    return QStringLiteral("About you can hold at most %1 characters.").arg(bound);
  }
  if (!bounded_user_text(_style_edit->toPlainText())) {
    return QStringLiteral("How answers should be can hold at most %1 characters.").arg(bound);
  }
  return {};
}

}  // namespace pellora::client
