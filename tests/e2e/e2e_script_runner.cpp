// The end-to-end script runner of the test build of the program (pellora-test-hooks only).
//
// With PELLORA_E2E_SCRIPT set (a run's name: "first", "reopen", "about-you", "endings", ...), it
// starts with the Qt application and drives the real program as a person would: it finds widgets by the texts the user reads,
// clicks and types through QTest mouse and key events, and answers the real modal dialogs (message
// boxes, input dialogs, the file dialog, the chat menu) while their own event loops run. Every
// step waits for what the user would wait for; a step that does not come true in time ends the
// program with status 3 after writing what was on screen. Progress goes to standard output and
// PELLORA_E2E_OUT/steps.log; screenshots go to PELLORA_E2E_OUT.
#ifdef PELLORA_TEST_HOOKS

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGuiApplication>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/ui/cards/message_widget.h"
#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/dialogs/login_dialog.h"
#include "client/ui/dialogs/settings_dialog.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/style/theme.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/e2e/e2e_scenario.h"

namespace pellora::e2e {
namespace {

using client::ChatListRow;
using client::ClarifyQuestionWidget;
using client::FinalPromptWidget;
using client::LoginDialog;
using client::MessageWidget;
using client::PelloraMainWindow;
using client::SettingsDialog;

// The pause between two looks at the current step. At most one step is passed per tick, so a
// condition that holds for less than this may go unseen.
constexpr int TICK_MS = 20;
// The limit for one waiting step, not for the whole run; the clock starts again each time a step
// is passed. At 20 ms a tick this allows about 750 looks.
constexpr int DEFAULT_TIMEOUT_MS = 15000;

// The scenario's texts and the symbols on the buttons are UTF-8 (as in "Belém"), so they are
// decoded as such before they are compared or typed.
QString q(const char* text) {
  return QString::fromUtf8(text);
}

// --- finding what the user sees ---

PelloraMainWindow* main_window() {
  // A hidden window counts as none. The steps rely on this: after logging out, a null result here
  // is the sign that the window has gone.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* window = qobject_cast<PelloraMainWindow*>(widget);
    if (window && window->isVisible()) return window;
  }
  return nullptr;
}

// Looks at the topmost modal widget alone. While a message box stands over the sign-in dialog,
// modal<LoginDialog>() is therefore null, and a step that waits for the dialog also waits for the
// box to close.
template <typename T>
T* modal() {
  QWidget* widget = QApplication::activeModalWidget();
  auto* typed = qobject_cast<T*>(widget);
  return typed && typed->isVisible() ? typed : nullptr;
}

// The text must match exactly, including symbols and the double blanks of the chips. Hidden
// buttons are passed over, and a null root gives null, so a lookup such as
// button(modal<LoginDialog>(), ...) can be polled before the dialog exists.
QAbstractButton* button(QWidget* root, const QString& text) {
  if (!root) return nullptr;
  for (QAbstractButton* candidate : root->findChildren<QAbstractButton*>()) {
    if (candidate->isVisible() && candidate->text() == text) return candidate;
  }
  return nullptr;
}

// The field that a form row's label names (a form row's label is the field's buddy).
QWidget* field(QWidget* root, const QString& label_text) {
  if (!root) return nullptr;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // Visibility matters because the pages of the sign-in dialog share label texts: "Email" and
    // "Password" stand on more than one page, and the shown label leads to the field of the
    // current page.
    if (label->isVisible() && label->text() == label_text && label->buddy()) return label->buddy();
  }
  return nullptr;
}

// A question card's free-text answer field.
QLineEdit* free_text_field(QWidget* card) {
  QLineEdit* answer = nullptr;
  if (!card) return answer;
  // The field is known by its placeholder text; it is null if the card offers none, and callers
  // check that before typing.
  for (QLineEdit* edit : card->findChildren<QLineEdit*>()) {
    if (edit->placeholderText() == "Type your answer") answer = edit;
  }
  return answer;
}

// Exact match against shown labels; a null root counts as not shown, so this can serve as a wait
// condition while a dialog or window is still to come.
bool shows_label(QWidget* root, const QString& text) {
  if (!root) return false;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisible() && label->text() == text) return true;
  }
  return false;
}

// For labels whose end varies, such as the interrupted note, where a reason follows the fixed
// beginning.
bool shows_label_starting(QWidget* root, const QString& text) {
  if (!root) return false;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisible() && label->text().startsWith(text)) return true;
  }
  return false;
}

// What the user would call a focused widget: a button's text or the label of a form row.
QString focus_name(QWidget* root, QWidget* widget) {
  // A button is named by its text, another widget by the label whose buddy it is. A widget with
  // neither gets its class name, so a wrong Tab order still reads clearly in the failure message.
  if (!widget) return QStringLiteral("(none)");
  if (auto* b = qobject_cast<QAbstractButton*>(widget)) return b->text();
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->buddy() == widget) return label->text();
  }
  return QString::fromLatin1(widget->metaObject()->className());
}

// The widgets that Tab visits from `first`, pressing Tab `count` times.
QStringList tab_order(QWidget* window, QWidget* first, int count) {
  // Returns count + 1 names, since the starting widget is listed first: four presses from "Email"
  // give five names, up to "Forgot password?". The focus stays on the last widget, so a check of
  // the initial focus has to come before this call.
  first->setFocus(Qt::TabFocusReason);
  QStringList names{focus_name(window, window->focusWidget())};
  for (int i = 0; i < count; ++i) {
    // The focus widget is asked for anew on each round, because the press before has just moved
    // it.
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    names << focus_name(window, window->focusWidget());
  }
  return names;
}

// The cards of the conversation, top to bottom (removed cards have left the layout already).
QList<QWidget*> cards(PelloraMainWindow* window) {
  QList<QWidget*> out;
  if (!window) return out;
  // Layout entries without a widget, such as spacing, are skipped. isHidden() asks whether the
  // card itself was hidden, not whether it can be seen at the moment, so cards scrolled out of
  // view are still counted.
  for (int i = 0; i < test_seam(window).messages_layout()->count(); ++i) {
    QWidget* widget = test_seam(window).messages_layout()->itemAt(i)->widget();
    if (widget && !widget->isHidden()) out.append(widget);
  }
  return out;
}

// Keeps the order of cards() but drops question and prompt cards, so indexes such as messages[2]
// count messages alone.
QList<MessageWidget*> message_cards(PelloraMainWindow* window) {
  QList<MessageWidget*> out;
  for (QWidget* card : cards(window)) {
    if (auto* message = qobject_cast<MessageWidget*>(card)) out.append(message);
  }
  return out;
}

template <typename T>
T* last_card_of(PelloraMainWindow* window) {
  // Looks at the very last card and gives null if that is of another type; it does not search
  // upwards. A wait on this therefore holds once the awaited card has become the end of the
  // conversation.
  const QList<QWidget*> all = cards(window);
  return all.isEmpty() ? nullptr : qobject_cast<T*>(all.last());
}

// The text as rendered, without Markdown marks. A missing card or one without a browser reads as
// empty. Steps that need the exact source text use content() instead.
QString shown_text(MessageWidget* card) {
  return card && card->browser() ? card->browser()->toPlainText() : QString();
}

QList<ChatListRow*> chat_rows(PelloraMainWindow* window) {
  QList<ChatListRow*> out;
  if (!window) return out;
  for (int i = 0; i < test_seam(window).chat_list()->count(); ++i) {
    // Entries without a row widget are left out, so a position in this list need not equal the
    // position in the chat list.
    if (auto* row = test_seam(window).chat_list()->row_widget(i)) {
      out.append(row);
    }
  }
  return out;
}

ChatListRow* chat_row(PelloraMainWindow* window, const QString& title) {
  for (ChatListRow* row : chat_rows(window)) {
    // The title is compared with the label's tooltip, not its text, so the tooltip has to carry
    // the full title. With two chats of the same title the upper one is returned.
    if (row->title_label()->toolTip() == title) return row;
  }
  return nullptr;
}

QStringList row_titles(PelloraMainWindow* window) {
  QStringList out;
  for (ChatListRow* row : chat_rows(window)) {
    // A pinned chat is listed with a star and two blanks before its title, so one comparison of
    // lists checks titles, order and pins together.
    out.append((row->pinned() ? q("\u2605  ") : QString()) + row->title_label()->toolTip());
  }
  return out;
}

// Written into the failure message, so it must work in any state: with or without a modal widget,
// a popup, a main window or cards.
QString describe_screen() {
  QStringList parts;
  if (QWidget* modal_widget = QApplication::activeModalWidget()) {
    // The texts are passed as arguments of the format, class name first, so the window title
    // stands in quotes as the user sees it.
    parts << QStringLiteral("modal %1 \"%2\"")
                 .arg(QString::fromLatin1(modal_widget->metaObject()->className()),
                      modal_widget->windowTitle());
    if (auto* box = qobject_cast<QMessageBox*>(modal_widget)) parts << "text: " + box->text();
  }
  if (QWidget* popup = QApplication::activePopupWidget()) {
    parts << QStringLiteral("popup %1").arg(QString::fromLatin1(popup->metaObject()->className()));
  }
  if (PelloraMainWindow* window = main_window()) {
    parts << "title: " + test_seam(window).chat_title()->text();
    parts << "badge: " + test_seam(window).credit_label()->text();
    parts << "busy: " + QString::number(test_seam(window).busy());
    parts << "rows: [" + row_titles(window).join(" | ") + "]";
    for (QWidget* card : cards(window)) {
      if (auto* message = qobject_cast<MessageWidget*>(card)) {
        // A card without a message id is marked "(live)", which tells a streaming or unsaved
        // message from a stored one. The text is cut to 120 characters to keep the report
        // readable.
        parts << QStringLiteral("card %1%2: %3")
                     .arg(message->role(), message->message_id().isEmpty() ? " (live)" : "",
                          shown_text(message).left(120));
      } else {
        parts << QStringLiteral("card %1").arg(
            QString::fromLatin1(card->metaObject()->className()));
      }
    }
  } else {
    parts << "no main window";
  }
  return parts.join("\n  ");
}

// --- acting as the user ---

void click(QWidget* widget, QPoint at = {}) {
  // A null point means the centre of the widget. QPoint(0, 0) is null too, so the top left corner
  // cannot be asked for. The call returns after the click was handled: a click that opens a modal
  // dialog returns when that dialog closes.
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier,
                    at.isNull() ? widget->rect().center() : at);
}

void type_into(QWidget* widget, const QString& text) {
  // The mouse reason keeps a line edit from selecting its contents, as focus by Tab would do, so
  // the text goes in at the cursor and what was there stays. Use replace_text() for a field that
  // may already hold something.
  widget->setFocus(Qt::MouseFocusReason);
  QTest::keyClicks(widget, text);
}

void replace_text(QLineEdit* edit, const QString& text) {
  edit->setFocus(Qt::MouseFocusReason);
  // Select all, delete, then type: the field goes through the same key events as with a person,
  // and an empty field is handled the same way.
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

// A file dialog's name field: typed, the completer's list closed, then Enter.
void enter_file_name(QLineEdit* name, const QString& text) {
  replace_text(name, text);
  // An open list of suggestions would stand between the typed name and the Enter that follows, so
  // it is hidden first. A field without a completer is left as it is.
  if (name->completer() && name->completer()->popup()) name->completer()->popup()->hide();
  QTest::keyClick(name, Qt::Key_Return);
}

void press(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(widget, key, modifiers);
}

// --- the step machine ---

class Script {
 public:
  // The log carries the script's name, so several scripts can write to one directory without
  // replacing each other's log; running the same script again starts its log afresh.
  Script(QString name, QString out_dir) : _name(std::move(name)), _out_dir(std::move(out_dir)) {
    QDir().mkpath(_out_dir);
    _log.setFileName(_out_dir + "/steps-" + _name + ".log");
    _log.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
  }

  // Waits until `done` holds (checked every tick).
  void wait(const QString& name, std::function<bool()> done, int timeout_ms = DEFAULT_TIMEOUT_MS) {
    // A waiting step has a condition and no action; _tick() tells the two kinds apart by whether
    // the action is set. The condition is called many times, so it should only look and change
    // nothing.
    _steps.push_back({name, std::move(done), nullptr, timeout_ms});
  }
  // Acts once. An action may open a modal dialog and so not return until it closes: the
  // machine moves on before running it, and later steps run inside the dialog's loop.
  void act(const QString& name, std::function<void()> action) {
    // An action step has no condition, and its time limit of 0 is not used.
    _steps.push_back({name, nullptr, std::move(action), 0});
  }
  // Waits for `done`, then acts.
  void when(const QString& name, std::function<bool()> done, std::function<void()> action,
            int timeout_ms = DEFAULT_TIMEOUT_MS) {
    // Queues two steps under one name. Condition and action run at different ticks, which is why
    // the actions look their widgets up again instead of keeping pointers from the condition. A
    // when() queued first takes numbers 0 and 1, and the log shows "E2E STEP 1".
    wait(name, std::move(done), timeout_ms);
    act(name, std::move(action));
  }

  // A failed check ends the process, so the lines after it may use a pointer that was checked
  // here. The message, though, is built before the call even if the check holds; a message that
  // reads from a possibly null pointer must guard it itself.
  void require(bool ok, const QString& what) {
    if (!ok) fail("check failed: " + what);
  }

  void note(const QString& line) {
    // Each line is flushed to standard output and to the log at once, so the last step reached is
    // on record even if the program dies in the next one.
    const QByteArray bytes = (line + "\n").toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    _log.write(bytes);
    _log.flush();
  }

  void screenshot(QWidget* widget, const QString& file) {
    // fail() does not return, so a null widget is not touched below. The widget is rendered by
    // grab() and not copied from the screen, so other windows do not cover it.
    if (!widget) fail("nothing to photograph for " + file);
    const QString path = _out_dir + "/" + file;
    if (!widget->grab().save(path, "PNG")) fail("could not save " + path);
    note("E2E SCREENSHOT " + path);
  }

  // To be called after the scenario has queued its steps: the first tick comes 20 ms later, and a
  // tick that finds no further step does nothing.
  void start() {
    _clock.start();
    _total.start();
    _timer.setInterval(TICK_MS);
    QObject::connect(&_timer, &QTimer::timeout, [this] { _tick(); });
    _timer.start();
  }

  // Ends the process from wherever the failure is noticed, also from inside a modal dialog's loop,
  // where returning would let the dialog and the script go on.
  [[noreturn]] void fail(const QString& why) {
    // Step name, reason and screen text are filled in by one arg() call. Separate calls would
    // search the text already inserted for further place markers, and a percent sign with a number
    // on screen would garble the report.
    note(QStringLiteral("E2E FAIL [%1] step %2 \"%3\": %4\n  %5")
             .arg(_name)
             .arg(_current)
             .arg(_current < _steps.size() ? _steps[_current].name : QString(), why,
                  describe_screen()));
    // The picture shows the modal dialog if there is one, as this is most likely what blocked the
    // step, and otherwise the main window.
    QWidget* shown = QApplication::activeModalWidget();
    if (!shown) shown = main_window();
    if (shown) shown->grab().save(_out_dir + "/failure-" + _name + ".png", "PNG");
    // _Exit runs no destructors and no exit handlers and need not flush open streams, so this is
    // done by hand just before.
    std::fflush(nullptr);
    std::_Exit(3);
  }

 private:
  struct Step {
    QString name;
    std::function<bool()> done;
    std::function<void()> action;
    int timeout_ms;
  };

  void _tick() {
    // After the last step the timer keeps ticking without effect until the program ends.
    if (_next >= _steps.size()) return;
    // _current stays on the step just started while _next moves on, so a failure inside an action
    // is reported under that action's number and name.
    _current = _next;
    Step& step = _steps[_current];
    if (step.action) {
      // The count moves on before the action runs. If the action opens a dialog and blocks in its
      // loop, the next ticks already see the following step, the one that handles the dialog.
      ++_next;
      // The following wait gets its full time from here, regardless of how long the steps before
      // it took.
      _clock.restart();
      note(QStringLiteral("E2E STEP %1 %2").arg(_current).arg(step.name));
      // Run from the event loop, not inside this timer's slot: Qt does not fire a timer again
      // while its slot runs, and a modal dialog opened here must not stop the ticks.
      QTimer::singleShot(0, [action = step.action] { action(); });
      // If an action is the last step, this is reached when the action has been queued but has not
      // run yet. "E2E DONE" may thus appear before the last checks; a failure in them still shows
      // as "E2E FAIL" and exit status 3.
      if (_next >= _steps.size() && !_finished) _finish();
      return;
    }
    // The condition is looked at before the clock, so a step that has come true by the tick after
    // its limit still passes.
    if (step.done()) {
      ++_next;
      _clock.restart();
      if (_next >= _steps.size() && !_finished) _finish();
      return;
    }
    // Reached only if the condition does not hold. The report names the step and describes the
    // screen, which shows how far the program got.
    if (_clock.elapsed() > step.timeout_ms) fail("timed out");
  }

  void _finish() {
    _finished = true;
    // The total counts from start(), so it includes the waiting time of all steps.
    note(QStringLiteral("E2E DONE [%1] in %2 ms").arg(_name).arg(_total.elapsed()));
  }

  QString _name;
  QString _out_dir;
  QFile _log;
  // Filled by the scenario functions before start() and not changed afterwards; _tick() holds a
  // reference into it while it looks at a step.
  std::vector<Step> _steps;
  // Index of the step to be looked at next; equal to the number of steps once the script is
  // through.
  std::size_t _next = 0;
  std::size_t _current = 0;
  bool _finished = false;
  // Time since the last step was passed, compared with the limit of the waiting step.
  QElapsedTimer _clock;
  QElapsedTimer _total;
  QTimer _timer;
};

// --- pieces of the scenario ---

// The chip of a pasted picture above the composer.
QAbstractButton* pasted_chip(PelloraMainWindow* window) {
  // The part between "Pasted image " and ".png" is left open, since the name of a pasted picture
  // is not fixed by the scenario. The suffix with its multiplication sign tells a removable chip
  // from other buttons.
  for (QAbstractButton* candidate : window->findChildren<QAbstractButton*>()) {
    if (candidate->isVisible() && candidate->text().startsWith("Pasted image ") &&
        candidate->text().endsWith(QString::fromUtf8(".png  \u00D7"))) {
      return candidate;
    }
  }
  return nullptr;
}

// Null if the conversation ends with a question card or a prompt card, or if there is no window.
MessageWidget* last_message(PelloraMainWindow* window) {
  return last_card_of<MessageWidget>(window);
}

// The last card is a stored answer (not a live one) whose text contains `text`.
bool stored_answer_shows(PelloraMainWindow* window, const QString& text) {
  MessageWidget* card = last_message(window);
  // The window is checked before its state is asked, and last_message() accepts null. A true
  // result implies that the last card exists, so callers may use that card after this test in the
  // same condition. An empty message id means that the answer is not stored yet.
  return window && !test_seam(window).busy() && card && card->role() == "assistant" &&
         !card->message_id().isEmpty() && shown_text(card).contains(text);
}

void open_chat_menu(Script& s, const QString& title, const QString& entry) {
  // Title and entry are captured by value because this function returns long before its steps run;
  // the script itself may be captured by reference, as it lives until the process ends.
  s.act("open the options of \"" + title + "\"", [&s, title] {
    ChatListRow* row = chat_row(main_window(), title);
    s.require(row != nullptr, "a chat row titled \"" + title + "\"");
    s.require(row->menu_button()->toolTip() == "Chat options",
              "the row's button reads \"Chat options\"");
    click(row->menu_button());  // runs the menu's own loop
  });
  // This wait runs inside the menu's own loop, opened by the click above that has not returned
  // yet.
  s.when(
      "choose \"" + entry + "\"",
      [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
      [&s, entry] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QAction* chosen = nullptr;
        // The entry is looked for by its exact text, and a menu without it fails the script here
        // instead of clicking a wrong place.
        for (QAction* action : menu->actions()) {
          if (action->text() == entry) chosen = action;
        }
        s.require(chosen != nullptr, "the chat menu offers \"" + entry + "\"");
        const QRect place = menu->actionGeometry(chosen);
        // Pointer, active entry and click are all set on the same entry, so that the menu triggers
        // it whatever entry was highlighted before.
        QTest::mouseMove(menu, place.center());
        menu->setActiveAction(chosen);
        click(menu, place.center());
      });
}

void answer_question_box(Script& s, const QString& title, const QString& text, bool yes) {
  // The wait goes by the title, the text is checked afterwards: a box with a wrong title ends as a
  // time-out, one with a wrong text fails at once with both texts in the message.
  s.when(
      "question \"" + title + "\"",
      [title] {
        auto* box = modal<QMessageBox>();
        return box && box->windowTitle() == title;
      },
      [&s, text, yes] {
        auto* box = modal<QMessageBox>();
        s.require(box->text() == text,
                  "the question reads \"" + text + "\", not \"" + box->text() + "\"");
        s.require(box->button(QMessageBox::Yes) && box->button(QMessageBox::No),
                  "the question has Yes and No");
        // The box closes in this click, and the code that had opened it goes on in its own step's
        // call, still waiting underneath.
        click(box->button(yes ? QMessageBox::Yes : QMessageBox::No));
      });
}

// A destructive confirmation: its buttons name the action and "Cancel", Cancel is the default;
// answered with Enter (which must keep what is there) or by clicking the action.
void answer_confirmation_box(Script& s, const QString& title, const QString& text,
                             const QString& action, bool confirm) {
  // Queued like the plain question, but the buttons are found by their texts, since this kind of
  // box has named buttons instead of Yes and No.
  s.when(
      "confirmation \"" + title + "\"",
      [title] {
        auto* box = modal<QMessageBox>();
        return box && box->windowTitle() == title;
      },
      [&s, text, action, confirm] {
        auto* box = modal<QMessageBox>();
        s.require(box->text() == text,
                  "the confirmation reads \"" + text + "\", not \"" + box->text() + "\"");
        QAbstractButton* act = nullptr;
        QAbstractButton* cancel = nullptr;
        for (QAbstractButton* b : box->buttons()) {
          if (b->text() == action) act = b;
          if (b->text() == "Cancel") cancel = b;
        }
        // Exactly two buttons are accepted, so an additional way out of a destructive question
        // would be noticed here.
        s.require(act && cancel && box->buttons().size() == 2,
                  "the confirmation has \"" + action + "\" and \"Cancel\"");
        s.require(box->defaultButton() == cancel, "Cancel is the default button");
        if (confirm) {
          click(act);
        } else {
          // Enter is sent to the box and not to a button, so it is the default button that
          // answers; the check above has made sure that this is Cancel.
          press(box, Qt::Key_Return);
        }
      });
}

// A warning or information box titled "Pellora" with this text, dismissed with Enter.
void dismiss_box(Script& s, const QString& text) {
  // Waits for any message box and then checks title and text, so an unexpected box fails at once
  // and its text appears in the message.
  s.when(
      "box \"" + text + "\"", [] { return modal<QMessageBox>() != nullptr; },
      [&s, text] {
        auto* box = modal<QMessageBox>();
        s.require(box->windowTitle() == "Pellora",
                  "the box is titled Pellora, not " + box->windowTitle());
        s.require(box->text() == text,
                  "the box reads \"" + text + "\", not \"" + box->text() + "\"");
        press(box, Qt::Key_Return);
      });
}

void open_settings(Script& s) {
  // Opening is a plain action, as the click does not return until the settings close. The wait
  // after it and the steps queued by the caller run inside the dialog's loop.
  s.act("open the settings", [&s] {
    PelloraMainWindow* window = main_window();
    QAbstractButton* gear = button(window, q("\u2699"));
    s.require(gear && gear->toolTip() == "Settings", "the settings button with tooltip Settings");
    click(gear);  // runs the dialog's own loop
  });
  s.wait("the settings dialog", [] {
    auto* dialog = modal<SettingsDialog>();
    return dialog && dialog->windowTitle() == "Pellora Settings";
  });
}

// Used for the dark and for the light picture. It starts from closed sources: the first check on
// the button's arrow fails if they are already open.
void expand_sources_and_photograph(Script& s, const QString& file) {
  s.when(
      "open the sources", [] { return stored_answer_shows(main_window(), q(ANSWER_A_HEADING)); },
      [&s] {
        MessageWidget* card = last_message(main_window());
        // Null would mean an answer without sources; the later lines use the button and its frame
        // and need this check.
        s.require(card->sources_button() != nullptr, "the answer lists its sources");
        s.require(card->sources_button()->text() == q("Sources (2)  \u25B8"),
                  "the sources button reads \"Sources (2)  \u25B8\", not " +
                      card->sources_button()->text());
        click(card->sources_button());
        // The arrow has to change within the click itself, from pointing right to pointing down,
        // since both texts are checked in one step.
        s.require(card->sources_button()->text() == q("Sources (2)  \u25BE"),
                  "the open sources read \u25BE");
        s.require(card->sources_frame()->isVisible(), "the source links are shown");
        QStringList links;
        for (QLabel* label : card->sources_frame()->findChildren<QLabel*>()) links << label->text();
        // One source is looked for by its title and the other by its address, so that both parts
        // of a link are covered. The title is compared in the escaped form in which it stands in
        // HTML.
        s.require(links.join("\n").contains(q(SOURCE_1_TITLE).toHtmlEscaped()) &&
                      links.join("\n").contains(q(SOURCE_2_URL)),
                  "the links name the sources: " + links.join(" / "));
      });
  // The user scrolls down to the end of the open sources, as the picture should show them.
  s.act("scroll to the end", [] {
    PelloraMainWindow* w = main_window();
    // The opened links have just made the content taller. Its size is brought up to date first,
    // because the maximum read below would otherwise still belong to the old height.
    test_seam(w).scroll()->widget()->adjustSize();
    QScrollBar* bar = test_seam(w).scroll()->verticalScrollBar();
    bar->setValue(bar->maximum());
  });
  s.wait("the end is in view", [] {
    PelloraMainWindow* w = main_window();
    MessageWidget* card = last_message(w);
    QScrollBar* bar = test_seam(w).scroll()->verticalScrollBar();
    // Being at the maximum is not enough: the answer's Regenerate button must really be in the
    // visible region, which shows that the end of the card has been scrolled into view.
    return card && card->regenerate_button() && bar->value() == bar->maximum() &&
           !card->regenerate_button()->visibleRegion().isEmpty();
  });
  s.act("photograph " + file, [&s, file] {
    PelloraMainWindow* w = main_window();
    // Without focus the button is drawn plainly in the picture. The note records pointer, focus
    // and enabled state, each of which can change how a button looks, to explain differences
    // between pictures.
    test_seam(w).clarify_button()->clearFocus();
    s.note(QStringLiteral("E2E CLARIFY under-mouse=%1 focus=%2 enabled=%3")
               .arg(test_seam(w).clarify_button()->underMouse())
               .arg(test_seam(w).clarify_button()->hasFocus())
               .arg(test_seam(w).clarify_button()->isEnabled()));
    s.screenshot(w, file);
  });
}

// --- the scenarios ---

void first_start(Script& s) {
  // Values that one step reads and a later step compares. They are static because the steps run
  // after this function has returned, when ordinary local variables would be gone.
  static QString partial_text;
  static QString badge_before_stop;
  static QString badge_before_logout;

  // Sign-in dialog, create an account (a mismatch first).
  s.when(
      "the sign-in dialog at first start",
      [] {
        auto* dialog = modal<LoginDialog>();
        return dialog && dialog->windowTitle() == "Sign in to Pellora";
      },
      [&s] {
        auto* dialog = modal<LoginDialog>();
        s.require(shows_label(dialog, "Sign in to continue to your local chats"),
                  "the sign-in note");
        s.require(qApp->styleSheet() == client::stylesheet(client::DARK),
                  "the sign-in dialog is dark");
        // Checked before tab_order(), which moves the focus away.
        s.require(dialog->focusWidget() == field(dialog, "Email"),
                  "Email has the keyboard at first");
        // Four presses, five names. The names come from the labels of the form rows for fields and
        // from the button texts for the rest.
        const QStringList order = tab_order(dialog, field(dialog, "Email"), 4);
        s.require(order == QStringList{"Email", "Password", "Sign in", "Create account",
                                       "Forgot password?"},
                  "Tab order of the sign-in page: " + order.join(" > "));
        click(button(dialog, "Create account"));
      });
  // The button "Create local account" exists visibly on the new-account page alone, so it tells
  // that the page has changed.
  s.when(
      "fill in the new account",
      [] { return button(modal<LoginDialog>(), "Create local account") != nullptr; },
      [&s] {
        auto* dialog = modal<LoginDialog>();
        auto* email = qobject_cast<QLineEdit*>(field(dialog, "Email"));
        auto* password = qobject_cast<QLineEdit*>(field(dialog, "Password"));
        auto* confirm = qobject_cast<QLineEdit*>(field(dialog, "Confirm"));
        auto* question = qobject_cast<QComboBox*>(field(dialog, "Security question"));
        auto* answer = qobject_cast<QLineEdit*>(field(dialog, "Answer"));
        // One check for all five casts; a renamed label or another kind of widget ends the script
        // here before any of them is used.
        s.require(email && password && confirm && question && answer, "the five account fields");
        s.require(password->echoMode() == QLineEdit::Password &&
                      confirm->echoMode() == QLineEdit::Password &&
                      answer->echoMode() == QLineEdit::Normal,
                  "passwords masked, the answer not");
        s.require(QApplication::focusWidget() == email,
                  "the new page's Email field has the keyboard");
        s.require(question->currentText() == "What was the name of your first pet?",
                  "the first security question is preselected");
        const QStringList order = tab_order(dialog, email, 6);
        s.require(order == QStringList{"Email", "Password", "Confirm", "Security question",
                                       "Answer", "Create local account", "Back to sign in"},
                  "Tab order of the new-account page: " + order.join(" > "));
        type_into(email, q(EMAIL));
        type_into(password, q(PASSWORD));
        // The added x makes the confirmation "lisbon-tram-28x", which must be refused without
        // losing the other fields.
        type_into(confirm, q(PASSWORD) + "x");
        type_into(answer, q(SECURITY_ANSWER));
        click(button(dialog, "Create local account"));  // the warning's loop
      });
  dismiss_box(s, "The passwords do not match.");
  // The sign-in dialog is the topmost modal widget again only when the warning has closed.
  s.when(
      "correct the confirmation and press Enter", [] { return modal<LoginDialog>() != nullptr; },
      [&s] {
        auto* dialog = modal<LoginDialog>();
        auto* confirm = qobject_cast<QLineEdit*>(field(dialog, "Confirm"));
        // Only the confirmation is corrected. That the account is then created shows that e-mail,
        // password and answer survived the warning.
        replace_text(confirm, q(PASSWORD));
        press(confirm, Qt::Key_Return);
      });

  // The main window of the new account.
  s.when(
      "the main window opens",
      [] { return main_window() != nullptr && !QApplication::activeModalWidget(); },
      [&s] {
        PelloraMainWindow* w = main_window();
        s.require(w->windowTitle() == q("Pellora \u2014 AI chat with better questions"),
                  "window title");
        // The starting balance. The later checks compare with this text or with a remembered badge
        // and do not rely on the price of an answer.
        s.require(test_seam(w).credit_label()->text() == "1,000.00 Credits",
                  "badge " + test_seam(w).credit_label()->text());
        s.require(test_seam(w).account_label()->text() == q(EMAIL),
                  "account line " + test_seam(w).account_label()->text());
        s.require(test_seam(w).chat_title()->text() == "Pellora",
                  "top bar title " + test_seam(w).chat_title()->text());
        // A new account has no chats, so the window shows its empty page, from which the first
        // chat is started.
        s.require(shows_label(w, "Start a clearer conversation"), "the empty page");
        s.require(test_seam(w).web_toggle()->text() == "Web search: ON", "web search starts on");
        click(button(w, "Start your first chat"));
      });
  s.when(
      "type a request and press Enter",
      [] {
        PelloraMainWindow* w = main_window();
        return shows_label(w, "What would you like help with?") &&
               test_seam(w).chat_title()->text() == "New chat";
      },
      [] {
        PelloraMainWindow* w = main_window();
        type_into(test_seam(w).composer(), q(REQUEST_A));
        // Enter alone asks for clarifying questions first; Ctrl+Enter, used further down, sends
        // the request directly.
        press(test_seam(w).composer(), Qt::Key_Return);
      });

  // Duvizircation: a choice, then a typed answer, then the final prompt.
  s.when(
      "the first clarifying question",
      [] { return last_card_of<ClarifyQuestionWidget>(main_window()) != nullptr; },
      [&s] {
        PelloraMainWindow* w = main_window();
        auto* card = last_card_of<ClarifyQuestionWidget>(w);
        s.require(shows_label(card, q("Clarifying question 1 \u00B7 up to 3")),
                  "question 1 of up to 3");
        s.require(shows_label(card, q(QUESTION_1)), "the first question's text");
        // The button has to be missing here and present at the second question, where it is
        // checked again.
        s.require(!button(card, q("\u2190 Previous question")),
                  "no way back from the first question");
        s.require(button(card, "Restart duvizircation") != nullptr, "restart is offered");
        s.require(!test_seam(w).composer_frame()->isVisible(),
                  "the composer is hidden during duvizircation");
        s.require(test_seam(w).chat_title()->text() == q(REQUEST_A),
                  "the chat took its title from the request");
        // The whole list is compared, so a second or an untitled entry would be noticed as well.
        s.require(row_titles(w) == QStringList{q(REQUEST_A)}, "the new chat is listed");
        const QList<MessageWidget*> messages = message_cards(w);
        s.require(!messages.isEmpty() && messages.first()->role() == "user" &&
                      shown_text(messages.first()) == q(REQUEST_A) &&
                      messages.first()->edit_button(),
                  "the request is a stored user card with Edit");
        // The text of a choice button starts with an empty check box and two blanks, and button()
        // wants it complete.
        click(button(card, q("\u2610  ") + q(CHOICE_1)));
      });
  s.when(
      "the second question, answered by typing",
      [] {
        // The same type of card is already on screen for question 1, so the wait goes by the
        // number in its heading and not by the card's type.
        auto* card = last_card_of<ClarifyQuestionWidget>(main_window());
        return card && shows_label(card, q("Clarifying question 2 \u00B7 up to 3"));
      },
      [&s] {
        PelloraMainWindow* w = main_window();
        auto* card = last_card_of<ClarifyQuestionWidget>(w);
        s.require(shows_label(card, q(QUESTION_2)), "the second question's text");
        s.require(button(card, q("\u2190 Previous question")) != nullptr,
                  "a way back from question 2");
        bool answer_shown = false;
        for (MessageWidget* m : message_cards(w)) {
          // An interview answer shows as a user bubble without a message id, which sets it apart
          // from the stored request above it.
          if (m->role() == "user" && m->message_id().isEmpty() && shown_text(m) == q(CHOICE_1))
            answer_shown = true;
        }
        s.require(answer_shown, "the chosen answer shows as a user bubble");
        QLineEdit* answer = free_text_field(card);
        s.require(answer != nullptr, "the free-text field");
        type_into(answer, q(ANSWER_2));
        press(answer, Qt::Key_Return);
      });
  s.when(
      "edit and send the final prompt",
      [] {
        // The card is tested first: when it exists there is a window, so the busy state can be
        // asked for.
        return last_card_of<FinalPromptWidget>(main_window()) != nullptr &&
               !test_seam(main_window()).busy();
      },
      [&s] {
        auto* card = last_card_of<FinalPromptWidget>(main_window());
        s.require(shows_label(card, "Your duvizired prompt is ready"), "the final prompt title");
        s.require(shows_label(card, "Review or edit it, then send it to Pellora AI."),
                  "the final prompt note");
        QTextEdit* editor = card->findChild<QTextEdit*>();
        s.require(editor && editor->toPlainText() == q(FINAL_PROMPT), "the final prompt text");
        editor->setFocus(Qt::MouseFocusReason);
        // The cursor is moved to the end so that the addition follows the prompt. It begins with a
        // blank, so the text ends "... EUR a day. Keep it short."
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, q(FINAL_PROMPT_ADDITION));
        click(button(card, "Send final prompt"));
      });
  // Catches the answer half-way: the heading comes with the first piece and "Sunday" with the
  // third, so this holds for a limited time. If all pieces came within one tick, the step would
  // time out, which is how a missing live display is noticed.
  s.wait("the answer streams in, part by part", [] {
    PelloraMainWindow* w = main_window();
    MessageWidget* live = last_message(w);
    return w && test_seam(w).busy() && test_seam(w).stop_button()->isVisible() && live &&
           live->message_id().isEmpty() && shown_text(live).contains(q(ANSWER_A_HEADING)) &&
           !shown_text(live).contains("Sunday");
  });
  s.when(
      "the stored answer with Markdown",
      [] {
        return stored_answer_shows(main_window(), q(ANSWER_A_HEADING)) &&
               test_seam(main_window()).composer_frame()->isVisible();
      },
      [&s] {
        PelloraMainWindow* w = main_window();
        const QList<MessageWidget*> messages = message_cards(w);
        // Request, final prompt and answer. The bubbles of the interview have left the
        // conversation by now.
        s.require(messages.size() == 3, QStringLiteral("three cards, not %1").arg(messages.size()));
        s.require(shown_text(messages[1]) == q(FINAL_PROMPT) + q(FINAL_PROMPT_ADDITION),
                  "the edited final prompt is the second user message");
        MessageWidget* answer = messages[2];
        const QString shown = shown_text(answer);
        // Rendered text must not contain the marks of headings and bold type, while the words
        // inside them must be there.
        s.require(
            !shown.contains("##") && !shown.contains("**") && shown.contains("Time Out Market"),
            "the answer is rendered as Markdown: " + shown.left(80));
        s.require(answer->header_label()->text() == q("Pellora AI  \u00B7  gpt-5.4-mini"),
                  "answer header " + answer->header_label()->text());
        s.require(answer->regenerate_button() != nullptr, "the answer offers Regenerate");
        // The exact price is not checked, just that the badge has changed from its starting text.
        s.require(test_seam(w).credit_label()->text() != "1,000.00 Credits",
                  "credits were deducted");
        s.require(!test_seam(w).stop_button()->isVisible() &&
                      test_seam(w).send_button()->isEnabled() &&
                      test_seam(w).clarify_button()->isEnabled(),
                  "idle again");
      });
  expand_sources_and_photograph(s, "main-dark.png");

  // A direct answer with two attachments, picked in the real file dialog.
  s.when(
      "start a new chat", [] { return !test_seam(main_window()).busy(); },
      [] { click(button(main_window(), q("\uFF0B  New chat"))); });
  s.when(
      "attach files", [] { return test_seam(main_window()).chat_title()->text() == "New chat"; },
      [] { click(button(main_window(), q("\uFF0B Attach"))); });
  s.when(
      "go to the folder in the file dialog",
      [] {
        auto* dialog = modal<QFileDialog>();
        // fileNameEdit is the object name that Qt's own file dialog gives its name field. A native
        // dialog of the desktop would not be found this way, so the run needs Qt's.
        return dialog && dialog->findChild<QLineEdit*>("fileNameEdit");
      },
      [&s] {
        auto* dialog = modal<QFileDialog>();
        s.require(dialog->windowTitle() == "Attach files for this message",
                  "file dialog title " + dialog->windowTitle());
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        // A directory typed into the name field makes the dialog go there and stay open, which the
        // next step waits for.
        enter_file_name(name, qEnvironmentVariable("PELLORA_E2E_FILES"));
      });
  s.when(
      "choose two files",
      [] {
        auto* dialog = modal<QFileDialog>();
        // Both paths are resolved before they are compared, so a symbolic link in the test
        // directory's path makes no difference.
        return dialog && dialog->directory().canonicalPath() ==
                             QDir(qEnvironmentVariable("PELLORA_E2E_FILES")).canonicalPath();
      },
      [] {
        auto* name = modal<QFileDialog>()->findChild<QLineEdit*>("fileNameEdit");
        // Several files are entered as names in double quotes with a blank between them:
        // "notes.md" "chart.png". The names are relative to the folder opened before.
        enter_file_name(
            name,
            QStringLiteral("\"%1\" \"%2\"").arg(q(ATTACHMENT_TEXT_NAME), q(ATTACHMENT_IMAGE_NAME)));
      });
  s.when(
      "two chips, then Ctrl+Enter",
      [] {
        PelloraMainWindow* w = main_window();
        // The chips appear after the dialog has closed; both must be there before the message is
        // sent, or it would leave without a file.
        return !QApplication::activeModalWidget() &&
               button(w, q(ATTACHMENT_TEXT_NAME) + q("  \u00D7")) &&
               button(w, q(ATTACHMENT_IMAGE_NAME) + q("  \u00D7"));
      },
      [&s] {
        PelloraMainWindow* w = main_window();
        s.require(
            button(w, q(ATTACHMENT_TEXT_NAME) + q("  \u00D7"))->toolTip() == "Remove attachment",
            "chip tooltip");
        type_into(test_seam(w).composer(), q(REQUEST_B));
        // Sent with Ctrl+Enter, so there is no interview and the next wait is for the answer
        // itself.
        press(test_seam(w).composer(), Qt::Key_Return, Qt::ControlModifier);
      });
  s.when(
      "the direct answer", [] { return stored_answer_shows(main_window(), q(ANSWER_B)); },
      [&s] {
        PelloraMainWindow* w = main_window();
        // The look for a chip above the composer uses the button text with its removal sign; the
        // chips in the sent message are labels and do not match.
        s.require(!button(w, q(ATTACHMENT_TEXT_NAME) + q("  \u00D7")),
                  "the chips left with the message");
        // The sent message shows its files as chips of its own: name, size and type.
        QStringList sent_chips;
        for (MessageWidget* card : message_cards(w)) {
          if (card->role() != "user") continue;
          // Called before the search so that the card's contents, and with them the chip labels,
          // exist.
          card->ensure_built();
          for (QLabel* chip : card->findChildren<QLabel*>("AttachmentChip")) {
            sent_chips << chip->text();
          }
        }
        // The chips keep the order in which the files were chosen. Their texts begin with the file
        // name, and the rest is checked for the picture's type only.
        s.require(sent_chips.size() == 2 && sent_chips[0].startsWith(q(ATTACHMENT_TEXT_NAME)) &&
                      sent_chips[1].startsWith(q(ATTACHMENT_IMAGE_NAME)) &&
                      sent_chips[1].endsWith("image/png"),
                  "the sent message's chips: " + sent_chips.join(" | "));
        s.screenshot(w, "sent-message-chips.png");
        s.require(test_seam(w).composer()->toPlainText().isEmpty(), "the composer was emptied");
        s.require(test_seam(w).chat_title()->text() == q(REQUEST_B),
                  "the chat is titled by its first message");
        // The new chat joins the first one instead of replacing it.
        s.require(row_titles(w).size() == 2, "two chats listed");
        // Stop: a slow answer, stopped after its first pieces.
        type_into(test_seam(w).composer(), q(REQUEST_B2));
        click(button(w, "Send now"));
      });
  s.when(
      "press Stop after the first pieces",
      [] {
        PelloraMainWindow* w = main_window();
        MessageWidget* live = last_message(w);
        // Counts the piece without its trailing blank, which rendered text need not keep. By the
        // scenario's numbers the whole answer would take 60 × 150 ms = 9 s, so after two pieces
        // there is ample time to press Stop.
        return test_seam(w).busy() && live && live->message_id().isEmpty() &&
               shown_text(live).count(q(SLOW_PIECE).trimmed()) >= 2;
      },
      [&s] {
        PelloraMainWindow* w = main_window();
        s.require(
            !test_seam(w).send_button()->isEnabled() && !test_seam(w).clarify_button()->isEnabled(),
            "sending is off while streaming");
        // Remembered before Stop is pressed; the stopped answer must leave the badge as it is, and
        // the regeneration further down must change it.
        badge_before_stop = test_seam(w).credit_label()->text();
        click(test_seam(w).stop_button());
      });
  s.when(
      "the stopped answer is kept",
      [] {
        PelloraMainWindow* w = main_window();
        MessageWidget* card = last_message(w);
        // The message id shows that the partial answer was stored and does not merely remain on
        // screen.
        return !test_seam(w).busy() && card && card->role() == "assistant" &&
               !card->message_id().isEmpty() && card->content().startsWith(q(SLOW_PIECE));
      },
      [&s] {
        PelloraMainWindow* w = main_window();
        MessageWidget* card = last_message(w);
        partial_text = card->content();
        const int pieces = partial_text.count(q(SLOW_PIECE));
        // Repeating the piece as often as it was counted must give the whole text, which rules out
        // both foreign text and a broken piece. With two pieces that is "Tram 28 climbed the hill.
        // " twice, trailing blank included. Fewer than 60 shows that the answer really was cut
        // short.
        s.require(partial_text == q(SLOW_PIECE).repeated(pieces) && pieces < SLOW_PIECES,
                  "only the pieces that arrived are kept: " + partial_text.left(80));
        s.require(card->sources_button() == nullptr, "a stopped answer has no sources");
        s.require(test_seam(w).credit_label()->text() == badge_before_stop,
                  "a stop deducts nothing");
        s.require(!test_seam(w).stop_button()->isVisible(), "Stop is hidden again");
        s.note(QStringLiteral("E2E PARTIAL %1").arg(pieces));
        // Regenerate keeps the stopped text as the first variant, to which the script pages back
        // later.
        click(card->regenerate_button());
      });
  s.when(
      "the regenerated variant 2 / 2",
      [] {
        MessageWidget* card = last_message(main_window());
        // The first test implies that there is a last card, so the pager label can be asked for
        // after it.
        return stored_answer_shows(main_window(), q(REGENERATED_B2)) && card->variant_label();
      },
      [&s] {
        PelloraMainWindow* w = main_window();
        MessageWidget* card = last_message(w);
        s.require(card->variant_label()->text() == "2 / 2",
                  "pager " + card->variant_label()->text());
        s.require(card->previous_variant_button()->isEnabled() &&
                      !card->next_variant_button()->isEnabled(),
                  "only \u2039 is enabled on the last variant");
        // Compared with the badge from before the stop: the stop left it unchanged, so a change
        // here comes from the regeneration.
        s.require(test_seam(w).credit_label()->text() != badge_before_stop,
                  "the regeneration was charged");
        // The script leaves the chat on variant 1, and after signing in again it checks that this
        // choice was kept.
        click(card->previous_variant_button());
      });
  s.wait("variant 1 / 2 shows the stopped text", [] {
    MessageWidget* card = last_message(main_window());
    // The exact stored text is compared, not the rendered one, with what was remembered when the
    // answer was stopped.
    return card && card->variant_label() && card->variant_label()->text() == "1 / 2" &&
           card->content() == partial_text;
  });

  // Rename this chat, pin the first one.
  open_chat_menu(s, q(REQUEST_B), "Rename");
  s.when(
      "type the new title",
      [] {
        auto* dialog = modal<QInputDialog>();
        return dialog && dialog->windowTitle() == "Rename chat";
      },
      [&s] {
        auto* dialog = modal<QInputDialog>();
        s.require(dialog->labelText() == "Chat title", "the rename label");
        auto* edit = dialog->findChild<QLineEdit*>();
        s.require(edit && edit->text() == q(REQUEST_B), "the title is pre-filled");
        // Typed with two blanks on either side; the next step expects the title without them.
        replace_text(edit, QStringLiteral("  ") + q(RENAMED_B) + QStringLiteral("  "));
        press(edit, Qt::Key_Return);
      });
  s.wait("the renamed chat", [] {
    PelloraMainWindow* w = main_window();
    // Top bar and list must both show the new name. The later chat stands first here, an order
    // that pinning changes in the next steps.
    return !QApplication::activeModalWidget() &&
           test_seam(w).chat_title()->text() == q(RENAMED_B) &&
           row_titles(w) == QStringList{q(RENAMED_B), q(REQUEST_A)};
  });
  open_chat_menu(s, q(REQUEST_A), "Pin to top");
  s.wait("the pinned chat leads the list", [] {
    // The pinned chat moves above the newer one and gets its star, so order and mark are checked
    // by one comparison.
    return row_titles(main_window()) == QStringList{q("\u2605  ") + q(REQUEST_A), q(RENAMED_B)};
  });

  // A third chat, deleted again.
  s.act("a throwaway chat", [] {
    PelloraMainWindow* w = main_window();
    // The new chat has to be open when the click returns, since the same step types into its
    // composer.
    click(button(w, q("\uFF0B  New chat")));
    type_into(test_seam(w).composer(), q(REQUEST_C));
    press(test_seam(w).composer(), Qt::Key_Return, Qt::ControlModifier);
  });
  s.wait("its answer", [] { return stored_answer_shows(main_window(), q(ANSWER_C)); });
  // Enter at the confirmation keeps the chat; only "Delete" deletes it.
  open_chat_menu(s, q(REQUEST_C), "Delete");
  answer_confirmation_box(s, "Delete chat", "Delete this entire chat? This cannot be undone.",
                          "Delete", false);
  s.wait("Enter kept the chat", [] {
    PelloraMainWindow* w = main_window();
    // Two kept chats and the throwaway one: three rows show that Enter, which means Cancel,
    // deleted nothing.
    return !QApplication::activeModalWidget() && row_titles(w).size() == 3;
  });
  open_chat_menu(s, q(REQUEST_C), "Delete");
  answer_confirmation_box(s, "Delete chat", "Delete this entire chat? This cannot be undone.",
                          "Delete", true);
  s.wait("the chat is gone", [] {
    PelloraMainWindow* w = main_window();
    // Deleting the open chat leads back to the empty page with the neutral title and does not open
    // a neighbour; the pinned and the renamed chat remain.
    return !QApplication::activeModalWidget() && test_seam(w).chat_title()->text() == "Pellora" &&
           test_seam(w).content_stack()->currentWidget() == test_seam(w).empty_page() &&
           row_titles(w) == QStringList{q("\u2605  ") + q(REQUEST_A), q(RENAMED_B)};
  });

  // The light theme, with the first chat open.
  s.act("open the first chat",
        [] { click(chat_row(main_window(), q(REQUEST_A)), QPoint(20, 24)); });
  s.wait("its cards", [] { return stored_answer_shows(main_window(), q(ANSWER_A_HEADING)); });
  open_settings(s);
  s.act("Tab through the settings, then Escape", [&s] {
    auto* dialog = modal<SettingsDialog>();
    // Ten presses give eleven names. Fields are named by their labels, which also proves that each
    // of these labels is tied to its field.
    const QStringList order = tab_order(dialog, field(dialog, "Appearance"), 10);
    s.require(order == QStringList{"Appearance", "Default model", "Default response length",
                                   "Backend URL", "Backend token", "Local account", "About you",
                                   "How answers should be", "Log out", "Cancel", "Save settings"},
              "Tab order of the settings: " + order.join(" > "));
    // Escape leaves the dialog without saving. The settings are opened again below, where
    // appearance must still read Dark.
    press(dialog, Qt::Key_Escape);
  });
  s.wait("the settings closed", [] { return !QApplication::activeModalWidget(); });
  open_settings(s);
  s.act("choose Light and save", [&s] {
    auto* dialog = modal<SettingsDialog>();
    auto* appearance = qobject_cast<QComboBox*>(field(dialog, "Appearance"));
    auto* account = qobject_cast<QLineEdit*>(field(dialog, "Local account"));
    auto* balance = qobject_cast<QLabel*>(field(dialog, "Prototype balance"));
    s.require(appearance && appearance->currentText() == "Dark", "appearance shows Dark");
    s.require(account && account->text() == q(EMAIL) && account->isReadOnly(),
              "the account e-mail, read-only");
    // The dialog words the balance differently from the badge: "1,000.00 Credits" there is
    // "1,000.00 Pellora Credits" here. text() returns a copy, so replacing in it does not change
    // the badge.
    s.require(balance && balance->text() == test_seam(main_window())
                                                .credit_label()
                                                ->text()
                                                .replace("Credits", "Pellora Credits"),
              "the balance matches the badge: " + (balance ? balance->text() : QString()));
    appearance->setFocus(Qt::TabFocusReason);
    // One press of Down moves from Dark to the entry after it, which is checked before saving.
    press(appearance, Qt::Key_Down);
    s.require(appearance->currentText() == "Light", "appearance now Light");
    click(button(dialog, "Save settings"));
  });
  // Three things must have happened: the dialog has closed, the application's style sheet is the
  // light one, and the window's settings hold the choice.
  s.wait("the window turned light", [] {
    PelloraMainWindow* w = main_window();
    return !QApplication::activeModalWidget() &&
           qApp->styleSheet() == client::stylesheet(client::LIGHT) &&
           test_seam(w).settings().value("theme") == "light";
  });
  // The picture helper needs closed sources again. The first chat was opened afresh after the dark
  // picture, so its answer has to start with them closed.
  expand_sources_and_photograph(s, "main-light.png");

  // Log out (No first, then Yes), and sign in again.
  open_settings(s);
  // Does not return until the question box and, for Yes, what follows it are done; the answer is
  // given by the next step from inside that loop.
  s.act("Log out", [] { click(button(modal<SettingsDialog>(), "Log out")); });
  answer_question_box(s, "Log out", "Log out of this local Pellora account?", false);
  s.wait("still signed in", [] { return main_window() && !QApplication::activeModalWidget(); });
  open_settings(s);
  s.act("Log out again", [] {
    // Taken just before logging out and compared after signing in again, so the check does not
    // depend on what the answers have cost.
    badge_before_logout = test_seam(main_window()).credit_label()->text();
    click(button(modal<SettingsDialog>(), "Log out"));
  });
  answer_question_box(s, "Log out", "Log out of this local Pellora account?", true);
  s.when(
      "sign in with a wrong password",
      [] {
        auto* dialog = modal<LoginDialog>();
        // The sign-in dialog must be there and the main window gone, so nothing of the account can
        // be seen while signed out.
        return dialog && button(dialog, "Sign in") && !main_window();
      },
      [] {
        auto* dialog = modal<LoginDialog>();
        // Other capitals and stray blanks must still lead to the same account: the password reset
        // below finds the security question with this spelling.
        type_into(field(dialog, "Email"), q(EMAIL_AS_RETYPED));
        auto* password = field(dialog, "Password");
        type_into(password, "not-the-password");
        press(password, Qt::Key_Return);
      });
  dismiss_box(s, "Incorrect email or password.");
  // Forgotten password: reset it with the security answer, by keyboard.
  s.when(
      "forgot password", [] { return modal<LoginDialog>() != nullptr; },
      [] { click(button(modal<LoginDialog>(), "Forgot password?")); });
  s.when(
      "load the security question",
      [] { return button(modal<LoginDialog>(), "Reset password") != nullptr; },
      [&s] {
        auto* dialog = modal<LoginDialog>();
        auto* email = qobject_cast<QLineEdit*>(field(dialog, "Email"));
        s.require(email && dialog->focusWidget() == email,
                  "the reset page's Email has the keyboard");
        s.require(shows_label(dialog, "Enter your email, then click Load question."),
                  "the question hint");
        type_into(email, q(EMAIL_AS_RETYPED));
        // Enter in the e-mail field of this page loads the question and does not yet submit the
        // reset, as the later fields are still empty.
        press(email, Qt::Key_Return);
      });
  s.when(
      "answer it and reset",
      [] { return shows_label(modal<LoginDialog>(), "What was the name of your first pet?"); },
      [] {
        auto* dialog = modal<LoginDialog>();
        type_into(field(dialog, "New password"), q(NEW_PASSWORD));
        QWidget* answer = field(dialog, "Answer");
        // The answer is typed last because Enter in its field submits the page; the new password
        // must be in place by then.
        type_into(answer, q(SECURITY_ANSWER));
        press(answer, Qt::Key_Return);
      });
  dismiss_box(s, "Your local password was reset.");
  s.when(
      "sign in with the new password",
      [] { return modal<LoginDialog>() && button(modal<LoginDialog>(), "Sign in"); },
      [&s] {
        auto* dialog = modal<LoginDialog>();
        auto* email = qobject_cast<QLineEdit*>(field(dialog, "Email"));
        // The field keeps exactly what was typed, capitals and blanks included; adjusting the
        // spelling is not done in the field.
        s.require(email && email->text() == q(EMAIL_AS_RETYPED),
                  "the sign-in page shows the e-mail as typed");
        auto* password = qobject_cast<QLineEdit*>(field(dialog, "Password"));
        // Replaced and not just typed, because the wrong password from before may still stand in
        // the field.
        replace_text(password, q(NEW_PASSWORD));
        click(button(dialog, "Sign in"));
      });
  s.when(
      "everything is where it was",
      [] { return main_window() && !QApplication::activeModalWidget(); },
      [&s] {
        PelloraMainWindow* w = main_window();
        // Titles, order and the pin must come back from the store, as the window was closed by
        // logging out.
        s.require(row_titles(w) == QStringList{q("\u2605  ") + q(REQUEST_A), q(RENAMED_B)},
                  "the chats after signing in again: " + row_titles(w).join(" | "));
        s.require(qApp->styleSheet() == client::stylesheet(client::LIGHT),
                  "the light theme was kept");
        s.require(test_seam(w).credit_label()->text() == badge_before_logout,
                  "the balance was kept");
        click(chat_row(w, q(RENAMED_B)), QPoint(20, 24));
      });
  s.when(
      "the renamed chat's cards",
      [] { return message_cards(main_window()).size() == 4 && !test_seam(main_window()).busy(); },
      [&s] {
        const QList<MessageWidget*> messages = message_cards(main_window());
        s.require(shown_text(messages[0]) == q(REQUEST_B), "first message");
        // The first 20 characters, "The notes list three", are enough to recognise the answer.
        s.require(shown_text(messages[1]).contains(q(ANSWER_B).left(20)), "first answer");
        s.require(shown_text(messages[2]) == q(REQUEST_B2), "second message");
        // The pager must stand where the user left it, on the stopped text, and not on the newest
        // variant.
        s.require(messages[3]->variant_label() && messages[3]->variant_label()->text() == "1 / 2" &&
                      messages[3]->content() == partial_text,
                  "the chosen variant was kept");
        // The balance goes into the output as a line of its own, so it can be compared with the
        // one that the "reopen" script writes.
        s.note("E2E CREDITS " + test_seam(main_window()).credit_label()->text());
        main_window()->close();
      });
}

void reopen(Script& s) {
  s.when(
      "the main window opens without signing in", [] { return main_window() != nullptr; },
      [&s] {
        // The session has to outlast the program's end: the window opens directly, and no sign-in
        // dialog may stand over it.
        s.require(!modal<LoginDialog>(), "no sign-in dialog at the next start");
        PelloraMainWindow* w = main_window();
        s.require(row_titles(w) == QStringList{q("\u2605  ") + q(REQUEST_A), q(RENAMED_B)},
                  "the chats: " + row_titles(w).join(" | "));
        s.require(qApp->styleSheet() == client::stylesheet(client::LIGHT), "the light theme");
        click(chat_row(w, q(REQUEST_A)), QPoint(20, 24));
      });
  s.when(
      "the duvizired chat", [] { return stored_answer_shows(main_window(), q(ANSWER_A_HEADING)); },
      [&s] {
        const QList<MessageWidget*> messages = message_cards(main_window());
        // The interview itself is not part of the stored conversation, so a restart shows the same
        // three cards as the end of the interview did.
        s.require(messages.size() == 3 && shown_text(messages[0]) == q(REQUEST_A) &&
                      shown_text(messages[1]) == q(FINAL_PROMPT) + q(FINAL_PROMPT_ADDITION),
                  "the request, the final prompt and the answer");
        s.require(messages[2]->sources_button() != nullptr, "the answer kept its sources");
        s.note("E2E CREDITS " + test_seam(main_window()).credit_label()->text());
        // A word only the answer holds: the chat is found by its messages.
        test_seam(main_window()).search_box()->setText(q("Alfama"));
      });
  s.when(
      "the chat found by its answer shows the match under its title",
      [] {
        ChatListRow* row = chat_row(main_window(), q(REQUEST_A));
        // The count of 1 shows that the other chat was filtered out. "Alfama" stands in the
        // answer's second piece and in no title, so the hit must come from the messages.
        return row && row->snippet_label() && row->snippet_label()->isVisible() &&
               test_seam(main_window()).chat_list()->count() == 1;
      },
      [&s] {
        ChatListRow* row = chat_row(main_window(), q(REQUEST_A));
        // The label's text is markup, so the marked word can be checked by its bold tags.
        s.require(row->snippet_label()->text().contains("<b>Alfama</b>"),
                  "the snippet marks the word: " + row->snippet_label()->text());
        s.screenshot(main_window(), "search-light.png");
        main_window()->close();
      });
}

// A new account sets About you, runs an interview that the upstream receives it in, presses
// "Remember this" on an answer, and finds the line in the settings afterwards.
// A new local account from the sign-in dialog of a first start, up to the main window.
void create_account(Script& s) {
  // The short way in for the other scripts. The wrong confirmation, the Tab order and the texts
  // are checked by first_start() and are not repeated here.
  s.when(
      "create an account", [] { return modal<LoginDialog>() != nullptr; },
      [] { click(button(modal<LoginDialog>(), "Create account")); });
  s.when(
      "fill in the new account",
      [] { return button(modal<LoginDialog>(), "Create local account") != nullptr; },
      [&s] {
        auto* dialog = modal<LoginDialog>();
        auto* email = qobject_cast<QLineEdit*>(field(dialog, "Email"));
        auto* password = qobject_cast<QLineEdit*>(field(dialog, "Password"));
        auto* confirm = qobject_cast<QLineEdit*>(field(dialog, "Confirm"));
        auto* answer = qobject_cast<QLineEdit*>(field(dialog, "Answer"));
        s.require(email && password && confirm && answer, "the account fields");
        type_into(email, q(EMAIL));
        type_into(password, q(PASSWORD));
        type_into(confirm, q(PASSWORD));
        // The security question is left at the entry that the page preselects.
        type_into(answer, q(SECURITY_ANSWER));
        click(button(dialog, "Create local account"));
      });
  // Waits for an idle window as well, so callers may click in their very next step.
  s.wait("the main window", [] {
    return main_window() != nullptr && !QApplication::activeModalWidget() &&
           !test_seam(main_window()).busy();
  });
}

// Types the request into a new chat's composer and presses Enter: the interview begins.
void ask_for_clarifying(Script& s, const char* request) {
  // The prompt on the empty conversation shows that the new chat is open. The request is captured
  // as a pointer, which is fine for the scenario's constants, as they exist for the whole run.
  s.when(
      "type the request and press Enter",
      [] { return shows_label(main_window(), "What would you like help with?"); },
      [request] {
        PelloraMainWindow* w = main_window();
        type_into(test_seam(w).composer(), q(request));
        press(test_seam(w).composer(), Qt::Key_Return);
      });
}

// Answers the question card that asks `question` in its free-text field.
void answer_in_words(Script& s, const char* question, const char* answer_text) {
  s.when(
      "answer the first question",
      [question] {
        auto* card = last_card_of<ClarifyQuestionWidget>(main_window());
        // Goes by the question's text, so a card for another question does not satisfy it; waiting
        // for an idle window makes sure that the answer will be accepted.
        return card && shows_label(card, q(question)) && !test_seam(main_window()).busy();
      },
      [&s, answer_text] {
        QLineEdit* answer = free_text_field(last_card_of<ClarifyQuestionWidget>(main_window()));
        s.require(answer != nullptr, "the free-text field");
        type_into(answer, q(answer_text));
        press(answer, Qt::Key_Return);
      });
}

void about_you(Script& s) {
  create_account(s);
  open_settings(s);
  s.act("type About you and save", [&s] {
    auto* dialog = modal<SettingsDialog>();
    auto* about = qobject_cast<QTextEdit*>(field(dialog, "About you"));
    // A new account starts with nothing about the user; otherwise the comparison with the saved
    // text at the end would not hold.
    s.require(about && about->toPlainText().isEmpty(), "an empty About you box");
    s.require(field(dialog, "How answers should be") != nullptr, "the How answers should be box");
    about->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(about, q(ABOUT_YOU));
    // The counter must follow the typing before anything is saved. The text has 47 characters, so
    // the label reads "47 / 2,000".
    s.require(shows_label(dialog, QStringLiteral("%1 / 2,000").arg(q(ABOUT_YOU).size())),
              "the count of its characters");
    click(button(dialog, "Save settings"));
  });
  s.wait("the settings closed", [] { return !QApplication::activeModalWidget(); });
  s.act("start a chat and ask for clarifying", [] {
    PelloraMainWindow* w = main_window();
    click(button(w, "Start your first chat"));
  });
  ask_for_clarifying(s, REQUEST_D);
  answer_in_words(s, QUESTION_D1, ANSWER_D1);
  s.when(
      "press Remember this on the answer",
      [] {
        auto* card = last_card_of<ClarifyQuestionWidget>(main_window());
        // The second question is awaited first, since by then the answer to the first one stands
        // as a card of its own above it.
        return card && shows_label(card, q(QUESTION_D2)) && !test_seam(main_window()).busy();
      },
      [&s] {
        MessageWidget* answered = nullptr;
        for (MessageWidget* m : message_cards(main_window())) {
          // The card is recognised as an unsaved user message with exactly the answer's text; the
          // stored request above it has an id and is passed over.
          if (m->role() == "user" && m->message_id().isEmpty() && shown_text(m) == q(ANSWER_D1))
            answered = m;
        }
        s.require(answered != nullptr, "the answer card");
        QAbstractButton* remember = button(answered, "Remember this");
        s.require(remember != nullptr, "the answer card offers Remember this");
        click(remember);  // the confirmation's loop
      });
  s.when(
      "the confirmation shows the new line",
      [] {
        auto* box = modal<QMessageBox>();
        return box && box->windowTitle() == "Remember this";
      },
      [&s] {
        auto* box = modal<QMessageBox>();
        // The remembered line is not the bare answer "60 EUR" but "budget: 60 EUR", which makes
        // sense without its question.
        s.require(box->text() == "Added to About you:\n" + q(REMEMBERED_D1),
                  "the box reads: " + box->text());
        press(box, Qt::Key_Return);
      });
  s.wait("the box closed", [] { return !QApplication::activeModalWidget(); });
  open_settings(s);
  s.act("About you holds the remembered line", [&s] {
    auto* dialog = modal<SettingsDialog>();
    auto* about = qobject_cast<QTextEdit*>(field(dialog, "About you"));
    // The line is added below the existing text after a line break, and the user's own words stay
    // unchanged. Opening the settings anew shows that it was stored.
    s.require(about && about->toPlainText() == q(ABOUT_YOU) + "\n" + q(REMEMBERED_D1),
              "About you reads: " + (about ? about->toPlainText() : QString()));
    s.screenshot(dialog, "settings-about-you.png");
    // Closed without saving, as the step only looks.
    press(dialog, Qt::Key_Escape);
  });
  s.wait("the settings closed again", [] { return !QApplication::activeModalWidget(); });
  s.act("close the window", [] { main_window()->close(); });
}

// --- how answers ended ---

// The note under an answer that broke off, or null.
QLabel* interrupted_label(MessageWidget* card) {
  // Goes by the frame's object name and takes the first label inside it. A hidden note counts as
  // none, so the wait for a broken answer does not end too early.
  if (!card) return nullptr;
  for (QFrame* frame : card->findChildren<QFrame*>()) {
    if (frame->objectName() == "InterruptedNote" && frame->isVisible()) {
      return frame->findChild<QLabel*>();
    }
  }
  return nullptr;
}

// The two answers of the "endings" run, as the window shows them now: the first stopped at the
// length limit with its notice, the second kept what arrived with the interrupted note and Retry.
void check_endings(Script& s, const QString& stage) {
  const QList<MessageWidget*> messages = message_cards(main_window());
  // The order is question, answer, question, answer, so indexes 1 and 3 below are the two answers.
  // The stage is put before each message because the same checks run before and after a restart.
  s.require(messages.size() == 4, stage + ": two questions and two answers, not " +
                                      QString::number(messages.size()));
  MessageWidget* cut = messages[1];
  // This text reaches across the border between the two pieces that arrive, "The Tagus runs " and
  // "about 1,007 km from Spain", so it shows that they were joined without loss.
  s.require(shown_text(cut).contains(q(ANSWER_G_START)), stage + ": the text that arrived");
  s.require(cut->notice_label() && cut->notice_label()->isVisible() &&
                cut->notice_label()->text() == q(LENGTH_LIMIT_NOTICE),
            stage + ": the length-limit notice: " +
                (cut->notice_label() ? cut->notice_label()->text() : QStringLiteral("(none)")));
  MessageWidget* broken = messages[3];
  s.require(shown_text(broken).contains(q(ANSWER_G2_PART).trimmed()),
            stage + ": the part that arrived before the failure");
  QLabel* note = interrupted_label(broken);
  s.require(note != nullptr, stage + ": the interrupted note");
  // Both the fixed opening and the reason sent by the upstream must be there, so that the user
  // learns why the answer ended.
  s.require(note->text().startsWith("The answer was interrupted") &&
                note->text().contains(q(UPSTREAM_REASON)),
            stage + ": the note names the upstream's reason: " + note->text());
  s.require(button(broken, "Retry") != nullptr, stage + ": Retry beside the note");
}

void endings(Script& s) {
  create_account(s);
  s.act("start a chat and send the question directly", [] {
    PelloraMainWindow* w = main_window();
    click(button(w, "Start your first chat"));
    type_into(test_seam(w).composer(), q(REQUEST_G));
    // Ctrl+Enter skips the interview; this script is about the ends of answers alone.
    press(test_seam(w).composer(), Qt::Key_Return, Qt::ControlModifier);
  });
  s.when(
      "the answer that stopped at the length limit",
      [] {
        MessageWidget* card = last_message(main_window());
        // The notice is awaited together with the stored text, and the first test makes sure that
        // the card exists.
        return stored_answer_shows(main_window(), q(ANSWER_G_START)) && card->notice_label();
      },
      [] {
        PelloraMainWindow* w = main_window();
        type_into(test_seam(w).composer(), q(REQUEST_G2));
        click(button(w, "Send now"));
      });
  s.when(
      "the answer that broke off",
      [] {
        PelloraMainWindow* w = main_window();
        // Waits for the note itself and not for a text, since what arrived before the failure is
        // checked in the next step.
        return !test_seam(w).busy() && interrupted_label(last_message(w)) != nullptr;
      },
      [&s] {
        check_endings(s, "as they ended");
        s.screenshot(main_window(), "answer-endings.png");
        main_window()->close();
      });
}

void endings_reopen(Script& s) {
  // The chat begun in the last run was the open one: it opens again by itself.
  s.when(
      "the chat of the endings reopens",
      [] {
        PelloraMainWindow* w = main_window();
        // The part that arrived must count as a stored answer with an id, which a text held only
        // in the last run's window could not have.
        return !test_seam(w).busy() && stored_answer_shows(w, q(ANSWER_G2_PART).trimmed());
      },
      [&s] {
        // The same checks as before closing, so notice, note, reason and Retry all have to come
        // from the store.
        check_endings(s, "after a restart");
        main_window()->close();
      });
}

// Work kept through failures, in the real window: an interview step that fails shows plain words
// with a Details line; the answer given is kept, and the chat offers "Resume the interview",
// which asks the next step with it. Then the backend (a process of its own here) is killed
// while an answer streams: what had arrived stays, stored, with its note and Retry.
void kept_work(Script& s) {
  create_account(s);
  s.act("start a chat", [] { click(button(main_window(), "Start your first chat")); });
  ask_for_clarifying(s, REQUEST_E);
  answer_in_words(s, QUESTION_E1, ANSWER_E1);
  s.when(
      "the failed step says what happened and what to do",
      [] {
        MessageWidget* card = last_message(main_window());
        // Waits for the error card to be the last one and the window idle; from then on the
        // interview has stopped.
        return card && card->is_error() && !test_seam(main_window()).busy();
      },
      [&s] {
        MessageWidget* card = last_message(main_window());
        // Compared as a whole, so no technical text may be mixed into the plain words; that
        // belongs behind Details.
        s.require(shown_text(card) == q(INTERVIEW_FAILED_TEXT),
                  "the error card reads: " + shown_text(card));
        s.require(button(card, "Details") != nullptr && button(card, "Retry") != nullptr,
                  "a Details line and Retry");
        click(button(card, "Details"));
      });
  s.when(
      "the Details line opens with the technical text",
      [] {
        MessageWidget* card = last_message(main_window());
        // The text view is looked for inside the error card, and it must be visible: a view that
        // exists but is still folded away does not count.
        auto* view = card ? card->findChild<QPlainTextEdit*>() : nullptr;
        return view && view->isVisible();
      },
      [&s] {
        auto* view = last_message(main_window())->findChild<QPlainTextEdit*>();
        // Only the beginning is fixed, status and general cause; what follows may differ.
        s.require(view->toPlainText().startsWith("Backend error 502: Duvizirer could not produce"),
                  "the details read: " + view->toPlainText());
        s.screenshot(main_window(), "interview-step-failed.png");
        // Leaving the chat and coming back is what brings up the offer to resume, as the next two
        // steps show.
        click(button(main_window(), q("\uFF0B  New chat")));
      });
  s.when(
      "open the chat again",
      [] { return test_seam(main_window()).chat_title()->text() == "New chat"; },
      [] { click(chat_row(main_window(), q(REQUEST_E)), QPoint(20, 24)); });
  s.when(
      "the unfinished interview is offered",
      [] { return button(main_window(), "Resume the interview") != nullptr; },
      [&s] {
        s.require(button(main_window(), "Discard") != nullptr, "Discard beside it");
        s.screenshot(main_window(), "interview-resume-offered.png");
        click(button(main_window(), "Resume the interview"));
      });
  s.when(
      "the interview goes on with the kept answer",
      [] {
        auto* card = last_card_of<ClarifyQuestionWidget>(main_window());
        // The second question must come next. Seeing the first one again would mean that the kept
        // answer had been lost.
        return card && shows_label(card, q(QUESTION_E2)) && !test_seam(main_window()).busy();
      },
      [] { click(button(main_window(), q("\uFF0B  New chat"))); });
  s.when(
      "paste a picture into the composer",
      [] {
        return test_seam(main_window()).chat_title()->text() == "New chat" &&
               test_seam(main_window()).composer()->isVisible();
      },
      [] {
        // A small picture of one colour, made here so that the run needs no file for it.
        QImage picture(48, 32, QImage::Format_RGB32);
        picture.fill(QColor(30, 140, 90));
        // Setting the clipboard within the program lets the following Ctrl+V take the same way as
        // a picture copied elsewhere.
        QGuiApplication::clipboard()->setImage(picture);
        PelloraMainWindow* w = main_window();
        test_seam(w).composer()->setFocus();
        press(test_seam(w).composer(), Qt::Key_V, Qt::ControlModifier);
      });
  s.when(
      "ask for a long answer directly, with the picture",
      [] { return pasted_chip(main_window()) != nullptr; },
      [&s] {
        PelloraMainWindow* w = main_window();
        s.require(test_seam(w).composer()->toPlainText().isEmpty(), "nothing typed by the paste");
        type_into(test_seam(w).composer(), q(REQUEST_F));
        click(button(w, "Send now"));
      });
  s.when(
      "kill the backend after the first pieces",
      [] {
        PelloraMainWindow* w = main_window();
        MessageWidget* live = last_message(w);
        // Three complete pieces must be on screen before the backend is killed, so there is
        // something to keep.
        return test_seam(w).busy() && live && live->message_id().isEmpty() &&
               shown_text(live).count(q(SLOW_PIECE).trimmed()) >= 3;
      },
      [&s] {
        // An unset or unreadable variable gives 0, and a signal to process 0 goes to the caller's
        // whole process group, this program included; the check below has to come first. SIGKILL
        // cannot be caught, so the backend gets no chance to end the stream in an orderly way.
        const qint64 pid = qEnvironmentVariable("PELLORA_E2E_BACKEND_PID").toLongLong();
        s.require(pid > 0, "the backend's process id");
        s.note("E2E KILLING BACKEND");
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      });
  s.when(
      "what arrived is kept, with its note and Retry",
      [] {
        PelloraMainWindow* w = main_window();
        MessageWidget* card = last_message(w);
        // The message id makes the difference between a text left on screen and a stored one,
        // although the backend has gone.
        return !test_seam(w).busy() && card && card->role() == "assistant" &&
               !card->message_id().isEmpty() && button(card, "Retry") != nullptr;
      },
      [&s] {
        MessageWidget* card = last_message(main_window());
        // Reads the stored source text and not the rendered one, so the piece can be compared with
        // its trailing blank.
        s.require(card->content().startsWith(q(SLOW_PIECE)), "the kept text: " + card->content());
        s.require(shows_label_starting(card, "The answer was interrupted: "),
                  "the note says the answer was interrupted");
        s.screenshot(main_window(), "interrupted-answer-kept.png");
        main_window()->close();
      });
}

// --- the screen reader's walk ---

// Reads the program's accessibility tree through AT-SPI at this stage (tests/e2e/atspi_walk.py,
// run while this program's event loop keeps answering the bridge) and fails on what it finds.
void read_tree(Script& s, const QString& stage, const QStringList& texts = {}) {
  // One process object for all stages, shared by the two steps below. The stages run one after the
  // other, and each deletes the finished process of the one before; for the first it is still
  // null, which delete accepts.
  static QProcess* reader = nullptr;
  s.act("the screen reader reads the tree: " + stage, [stage, texts] {
    delete reader;
    reader = new QProcess;
    reader->setProcessChannelMode(QProcess::MergedChannels);
    // Started without waiting for it. The walker asks this very program for its tree, so blocking
    // here until it ends would leave its questions unanswered. It gets the stage, this process's
    // id, the output directory and the texts to look for.
    reader->start(qEnvironmentVariable("PELLORA_ATSPI_PYTHON", "/usr/bin/python3"),
                  QStringList{qEnvironmentVariable("PELLORA_ATSPI_WALKER"), stage,
                              QString::number(QCoreApplication::applicationPid()),
                              qEnvironmentVariable("PELLORA_E2E_OUT")} +
                      texts);
  });
  s.when(
      "what the screen reader heard: " + stage,
      [] { return reader && reader->state() == QProcess::NotRunning; },
      [&s, stage] {
        const QString said = QString::fromUtf8(reader->readAll());
        if (!said.trimmed().isEmpty()) s.note(said.trimmed());
        // Report only: the whole walk runs on and its trees are kept (for comparing builds).
        if (qEnvironmentVariableIsSet("PELLORA_ATSPI_REPORT_ONLY")) return;
        // A crash and a non-zero exit code both count as faults; what the walker said is already
        // in the log by then.
        s.require(reader->exitStatus() == QProcess::NormalExit && reader->exitCode() == 0,
                  "the screen reader's walk at " + stage + " found faults");
      },
      60000);
}

void screen_reader(Script& s) {
  // Static for the same reason as the walker's process: one step starts it, later steps ask for
  // its state and read its output.
  static QProcess* listener = nullptr;
  s.when(
      "the sign-in dialog", [] { return modal<LoginDialog>() != nullptr; }, [] {});
  // Read before anything is typed, while the dialog's own loop keeps the program responsive.
  read_tree(s, "sign-in");
  s.act("create an account", [] { click(button(modal<LoginDialog>(), "Create account")); });
  s.when(
      "fill in the new account",
      [] { return button(modal<LoginDialog>(), "Create local account") != nullptr; },
      [] {
        auto* dialog = modal<LoginDialog>();
        type_into(field(dialog, "Email"), q(EMAIL));
        type_into(field(dialog, "Password"), q(PASSWORD));
        type_into(field(dialog, "Confirm"), q(PASSWORD));
        type_into(field(dialog, "Answer"), q(SECURITY_ANSWER));
        click(button(dialog, "Create local account"));
      });
  s.when(
      "the main window opens",
      [] { return main_window() != nullptr && !QApplication::activeModalWidget(); },
      [] { click(button(main_window(), "Start your first chat")); });
  s.when(
      "ask for a clarified request",
      [] { return test_seam(main_window()).chat_title()->text() == "New chat"; },
      [] {
        type_into(test_seam(main_window()).composer(), q(REQUEST_A));
        press(test_seam(main_window()).composer(), Qt::Key_Return);
      });
  // The question card must be on screen before its tree is read, so that the choices are part of
  // it.
  s.wait("the question card",
         [] { return last_card_of<ClarifyQuestionWidget>(main_window()) != nullptr; });
  read_tree(s, "question");
  s.act("choose an answer", [] {
    auto* card = last_card_of<ClarifyQuestionWidget>(main_window());
    click(button(card, q("\u2610  ") + q(CHOICE_1)));
  });
  s.wait("the final prompt card", [] {
    return last_card_of<FinalPromptWidget>(main_window()) != nullptr &&
           !test_seam(main_window()).busy();
  });
  read_tree(s, "final");
  s.act("a screen reader listens for the answer's end", [] {
    listener = new QProcess;
    listener->setProcessChannelMode(QProcess::MergedChannels);
    // A marker left by an earlier run would let the prompt go out before this run's listener is
    // ready, so it is removed before the start.
    QFile::remove(qEnvironmentVariable("PELLORA_E2E_OUT") + "/listening");
    listener->start(qEnvironmentVariable("PELLORA_ATSPI_PYTHON", "/usr/bin/python3"),
                    {qEnvironmentVariable("PELLORA_ATSPI_WALKER"), "listen",
                     QString::number(QCoreApplication::applicationPid()),
                     qEnvironmentVariable("PELLORA_E2E_OUT")});
  });
  s.when(
      "send the final prompt",
      [] { return QFile::exists(qEnvironmentVariable("PELLORA_E2E_OUT") + "/listening"); },
      [] { click(button(last_card_of<FinalPromptWidget>(main_window()), "Send final prompt")); });
  s.wait("the stored answer", [] {
    return stored_answer_shows(main_window(), q(ANSWER_A_HEADING)) &&
           test_seam(main_window()).composer_frame()->isVisible();
  });
  s.when(
      "the screen reader heard the answer end",
      [] { return listener->state() == QProcess::NotRunning; },
      [&s] {
        const QString said = QString::fromUtf8(listener->readAll());
        if (!said.trimmed().isEmpty()) s.note(said.trimmed());
        // In report-only mode the missing announcement is noted but does not end the walk, so the
        // remaining trees are still written.
        if (qEnvironmentVariableIsSet("PELLORA_ATSPI_REPORT_ONLY")) return;
        s.require(listener->exitStatus() == QProcess::NormalExit && listener->exitCode() == 0,
                  "the end of the answer was not announced");
      },
      90000);
  // The chat's title is handed over as a text to look for; it is the request, from which the chat
  // took its name.
  read_tree(s, "main", {q(REQUEST_A)});
  open_settings(s);
  read_tree(s, "settings");
  s.act("close the settings and the window", [] {
    modal<SettingsDialog>()->reject();
    // This step runs inside the dialog's loop. Closing the window is put off to a later pass, so
    // that reject() can first end that loop.
    QTimer::singleShot(0, [] { main_window()->close(); });
  });
}

void start_script() {
  const QString name = qEnvironmentVariable("PELLORA_E2E_SCRIPT");
  // Without a script name nothing is created and no timer runs, so the test build behaves as
  // usual.
  if (name.isEmpty()) return;
  const QString out = qEnvironmentVariable("PELLORA_E2E_OUT", QDir::currentPath());
  // The timers and queued steps refer to this object, so it must not be deleted before the program
  // is done.
  auto* script = new Script(name, out);  // lives until the process ends
  // The scenario functions only queue their steps and return at once; nothing is clicked until
  // start() below.
  if (name == "first") {
    first_start(*script);
  } else if (name == "reopen") {
    reopen(*script);
  } else if (name == "about-you") {
    about_you(*script);
  } else if (name == "endings") {
    endings(*script);
  } else if (name == "endings-reopen") {
    endings_reopen(*script);
  } else if (name == "kept-work") {
    kept_work(*script);
  } else if (name == "screen-reader") {
    screen_reader(*script);
  } else {
    // Ends the process with status 3, so a misspelt name does not leave a program running that
    // waits for a user.
    script->fail("unknown script " + name);
  }
  script->start();
}

}  // namespace
}  // namespace pellora::e2e

// Runs once the application object exists; inert unless PELLORA_E2E_SCRIPT is set.
static void pellora_e2e_startup() {
  // The startup function is called while the application object is still being constructed, when
  // no window exists. The script therefore begins in the first event loop that runs, which may be
  // that of the modal sign-in dialog.
  QTimer::singleShot(0, [] { pellora::e2e::start_script(); });
}
// Registers the function when the program is loaded, so linking this file in is enough and the
// program's main function needs no call.
Q_COREAPP_STARTUP_FUNCTION(pellora_e2e_startup)

#endif  // PELLORA_TEST_HOOKS
