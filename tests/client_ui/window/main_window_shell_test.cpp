// The main window's frame: construction, texts, the credit badge, the model list from the
// backend, the composer's keys, automatic titles, per-chat controls, the composer width, the
// busy flag and closing.
#include <QComboBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <atomic>
#include <condition_variable>

#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/tooltip_as_read.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

// Collects the item data of each entry, not its visible text, because the data is what the window
// compares and stores. In the length box, for instance, an entry reads "Balanced" while its data
// is "balanced".
QStringList combo_values(const QComboBox* combo) {
  QStringList values;
  for (int i = 0; i < combo->count(); ++i) values << combo->itemData(i).toString();
  return values;
}

// The fixture's store holds one account, so the id 41 above it belongs to nobody. The constructor
// must throw before a window exists; FAIL() is reached only if it returns normally, and an
// exception of another type is not caught here, so it fails the test too.
TEST_F(MainWindowTest, MissingAccountFailsConstruction) {
  try {
    PelloraMainWindow missing(store.get(), user_id + 41);
    FAIL() << "a window was built for an account that does not exist";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.message(), "Local account was not found.");
  }
}

// The chat is stored before the window opens, so the sidebar has a row from the start. That
// separates two things checked at the end: chats are listed at start-up, but none is opened.
TEST_F(MainWindowTest, BuildsTheShellWithItsTextsAndStartsOnTheEmptyPage) {
  make_chat("Earlier chat");
  PelloraMainWindow& w = open_window();
  EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Pellora \u2014 AI chat with better questions"));
  EXPECT_EQ(w.minimumSize(), QSize(980, 680));
  EXPECT_EQ(w.centralWidget()->objectName(), "Root");
  EXPECT_EQ(test_seam(w).sidebar()->objectName(), "Sidebar");
  EXPECT_EQ(test_seam(w).sidebar()->width(), 270);
  EXPECT_EQ(test_seam(w).topbar()->objectName(), "TopBar");
  EXPECT_EQ(test_seam(w).new_chat_button()->text(), QString::fromUtf8("\uFF0B  New chat"));
  EXPECT_EQ(test_seam(w).new_chat_button()->objectName(), "PrimaryButton");
  EXPECT_EQ(test_seam(w).search_box()->placeholderText(), "Search chats");
  EXPECT_EQ(test_seam(w).chat_list()->spacing(), 4);
  EXPECT_EQ(test_seam(w).account_label()->text(), "ada@example.com");
  EXPECT_EQ(test_seam(w).account_label()->toolTip(), "ada@example.com");
  EXPECT_EQ(test_seam(w).settings_button()->text(), QString::fromUtf8("\u2699"));
  EXPECT_EQ(test_seam(w).settings_button()->toolTip(), "Settings");
  EXPECT_EQ(test_seam(w).chat_title()->text(), "Pellora");
  EXPECT_EQ(test_seam(w).chat_title()->maximumWidth(), 360);
  // The order matters as well as the values, since the two lists are compared position by
  // position.
  EXPECT_EQ(combo_values(test_seam(w).length_combo()),
            QStringList({"concise", "balanced", "detailed"}));
  EXPECT_EQ(test_seam(w).length_combo()->currentData().toString(), "balanced");
  EXPECT_EQ(test_seam(w).length_combo()->toolTip(), "Response length");
  EXPECT_TRUE(test_seam(w).web_toggle()->isCheckable());
  EXPECT_TRUE(test_seam(w).web_toggle()->isChecked());
  EXPECT_EQ(test_seam(w).web_toggle()->text(), "Web search: ON");
  EXPECT_EQ(test_seam(w).credit_label()->objectName(), "CreditBadge");
  EXPECT_EQ(test_seam(w).composer()->placeholderText(),
            QString::fromUtf8("Describe what you want Pellora to improve\u2026"));
  EXPECT_EQ(test_seam(w).composer()->minimumHeight(), 54);
  EXPECT_EQ(test_seam(w).composer()->maximumHeight(), 112);
  EXPECT_EQ(test_seam(w).attach_button()->text(), QString::fromUtf8("\uFF0B Attach"));
  EXPECT_EQ(test_seam(w).stop_button()->objectName(), "DangerButton");
  // isVisible() is also false when a parent is hidden, so this line proves little about the button
  // alone. BusyStateGovernsTheThreeButtons checks the button's own showing and hiding.
  EXPECT_FALSE(test_seam(w).stop_button()->isVisible());
  EXPECT_EQ(test_seam(w).send_button()->text(), "Send now");
  EXPECT_EQ(test_seam(w).send_button()->toolTip(), "Send without duvizircation (Ctrl+Enter)");
  EXPECT_EQ(test_seam(w).clarify_button()->text(), "Clarify");
  EXPECT_EQ(test_seam(w).clarify_button()->objectName(), "PrimaryButton");
  EXPECT_EQ(test_seam(w).clarify_button()->toolTip(), "Clarify this request first (Enter)");
  EXPECT_EQ(test_seam(w).composer_frame()->objectName(), "ComposerHost");
  EXPECT_EQ(test_seam(w).composer_bubble()->objectName(), "ComposerBubble");
  EXPECT_EQ(test_seam(w).start_first_chat_button()->text(), "Start your first chat");
  EXPECT_EQ(test_seam(w).start_first_chat_button()->width(), 210);
  // Chats exist, yet none is open: the empty page shows.
  EXPECT_EQ(test_seam(w).chat_list()->count(), 1);
  EXPECT_EQ(test_seam(w).content_stack()->currentWidget(), test_seam(w).empty_page());
  EXPECT_FALSE(test_seam(w).current_chat_id().has_value());
}

// The labels of a layout's widgets, in order (nested layouts included).
QStringList label_texts(QLayout* layout) {
  QStringList texts;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    // widget() is null for a stretch or a nested layout, and qobject_cast passes null through, so
    // those items add no text here.
    if (const auto* label = qobject_cast<QLabel*>(item->widget())) texts << label->text();
    // Recurses into layouts only. A child widget with a layout of its own, such as a frame, is not
    // entered, so its labels stay out of the result; that is why the empty state's layout is
    // passed in separately below.
    if (item->layout()) texts << label_texts(item->layout());
  }
  return texts;
}

TEST_F(MainWindowTest, ShellMarginsSpacingsSizesAndPageTexts) {
  PelloraMainWindow& w = open_window();
  EXPECT_EQ(w.size(), QSize(1240, 820));
  // Found by object name, searching all descendants. The name and the QFrame type must both match,
  // or the result is null.
  auto* empty_state = test_seam(w).new_chat_placeholder()->findChild<QFrame*>("ChatEmptyState");
  ASSERT_NE(empty_state, nullptr);
  // Reaches the action row by position: it is the second item of the composer column and a nested
  // layout, not a widget. Adding an item before it shifts the index and makes this test look at
  // something else.
  auto* actions = test_seam(w).composer_column()->layout()->itemAt(1)->layout();
  ASSERT_NE(actions, nullptr);
  // The account line is the fifth item of the sidebar's layout and must be a widget. Like the
  // action row, it is found by position, so a new sidebar item above it means changing this index.
  auto* account_line = test_seam(w).sidebar()->layout()->itemAt(4)->widget();
  ASSERT_NE(account_line, nullptr);
  const struct {
    const char* name;
    const QLayout* layout;
    QMargins margins;
    int spacing;  // -1: not fixed
  } layouts[] = {
      {"root", w.centralWidget()->layout(), {0, 0, 0, 0}, 0},
      {"sidebar", test_seam(w).sidebar()->layout(), {14, 16, 14, 14}, 9},
      {"account line", account_line->layout(), {4, 7, 4, 0}, -1},
      {"top bar", test_seam(w).topbar()->layout(), {18, 11, 18, 11}, -1},
      {"right column", test_seam(w).topbar()->parentWidget()->layout(), {0, 0, 0, 0}, 0},
      {"chat page", test_seam(w).chat_page()->layout(), {0, 0, 0, 0}, 0},
      {"new-chat placeholder", test_seam(w).new_chat_placeholder()->layout(), {40, 40, 40, 40}, -1},
      {"empty state", empty_state->layout(), {24, 20, 24, 20}, -1},
      {"messages", test_seam(w).messages_layout(), {26, 22, 26, 22}, 5},
      {"composer host", test_seam(w).composer_frame()->layout(), {24, 8, 24, 16}, 0},
      {"composer column", test_seam(w).composer_column()->layout(), {0, 0, 0, 0}, 8},
      {"composer bubble", test_seam(w).composer_bubble()->layout(), {14, 9, 14, 10}, 5},
      {"action row", actions, {4, 0, 4, 0}, 9},
  };
  // An ASSERT failing inside the loop ends the whole test, while an EXPECT reports its row and
  // goes on. The row's name is attached to both, since the line number is the same for all of
  // them.
  for (const auto& c : layouts) {
    ASSERT_NE(c.layout, nullptr) << c.name;
    EXPECT_EQ(c.layout->contentsMargins(), c.margins) << c.name;
    if (c.spacing >= 0) {
      EXPECT_EQ(c.layout->spacing(), c.spacing) << c.name;
    }
  }

  // The single stretch of the message list, and the cards' place before it.
  ASSERT_EQ(test_seam(w).messages_layout()->count(), 1);
  // No chat is open, so the stretch is alone in the layout. Its factor of 1 makes it take up the
  // spare height, which keeps cards placed before it at the top.
  EXPECT_NE(test_seam(w).messages_layout()->itemAt(0)->spacerItem(), nullptr);
  EXPECT_EQ(test_seam(w).messages_layout()->stretch(0), 1);

  EXPECT_EQ(test_seam(w).model_combo()->minimumWidth(), 165);
  EXPECT_EQ(test_seam(w).length_combo()->minimumWidth(), 112);
  EXPECT_EQ(QStringList({test_seam(w).length_combo()->itemText(0),
                         test_seam(w).length_combo()->itemText(1),
                         test_seam(w).length_combo()->itemText(2)}),
            QStringList({"Concise", "Balanced", "Detailed"}));
  EXPECT_EQ(test_seam(w).chat_title()->styleSheet(), "font-size:13pt;font-weight:700;");
  EXPECT_EQ(test_seam(w).composer()->styleSheet(),
            "border:none;background:transparent;padding:4px;");
  EXPECT_EQ(empty_state->maximumWidth(), 650);
  EXPECT_EQ(test_seam(w).composer_column()->minimumWidth(), 360);
  // A Fixed policy keeps the layout from stretching the column, so its width is what
  // _update_composer_width() sets. The vertical policy still lets the height follow the content.
  EXPECT_EQ(test_seam(w).composer_column()->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  EXPECT_EQ(test_seam(w).composer_column()->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
  EXPECT_EQ(test_seam(w).send_button()->minimumSize(), QSize(96, 38));
  EXPECT_EQ(test_seam(w).clarify_button()->minimumSize(), QSize(142, 46));
  EXPECT_EQ(test_seam(w).start_first_chat_button()->objectName(), "PrimaryButton");
  EXPECT_EQ(test_seam(w).start_first_chat_button()->minimumHeight(), 44);
  EXPECT_EQ(test_seam(w).stop_button()->text(), "Stop");

  EXPECT_EQ(label_texts(test_seam(w).empty_page()->layout()),
            QStringList({"Start a clearer conversation",
                         "Create a chat, describe what you need, and Pellora will refine it one "
                         "question at a time."}));
  EXPECT_EQ(label_texts(empty_state->layout()),
            QStringList({"What would you like help with?",
                         "Describe what you want below. Press Enter to clarify it, or use Send "
                         "now to skip duvizircation."}));
  // Each row names a style sheet or an object name and expects the other to be empty, so a label
  // is styled either directly or through the application's style sheet under "Muted", not both.
  const struct {
    const char* text;
    const char* style;
    const char* object_name;
  } labels[] = {
      {"Start a clearer conversation", "font-size:24pt;font-weight:700;", ""},
      {"What would you like help with?", "font-size:22pt;font-weight:700;", ""},
      {"Create a chat, describe what you need, and Pellora will refine it one question at a "
       "time.",
       "", "Muted"},
      {"Describe what you want below. Press Enter to clarify it, or use Send now to skip "
       "duvizircation.",
       "", "Muted"},
  };
  // Searches the whole window, because the labels sit on two different pages and only one of those
  // is showing. If two labels had the same text, the last one found would be checked.
  for (const auto& c : labels) {
    const QLabel* found = nullptr;
    for (const QLabel* label : w.findChildren<QLabel*>()) {
      if (label->text() == c.text) found = label;
    }
    ASSERT_NE(found, nullptr) << c.text;
    EXPECT_EQ(found->styleSheet(), c.style) << c.text;
    EXPECT_EQ(found->objectName(), c.object_name) << c.text;
    // Tests the one flag, so a label may combine horizontal centring with any vertical alignment.
    EXPECT_TRUE(found->alignment() & Qt::AlignHCenter) << c.text;
  }
}

TEST(CreditFormat, GroupsThousandsWithTwoDecimalsWhateverTheLocale) {
  // German writes 1.000,00 where the badge must read 1,000.00, so a formatter that followed the
  // default locale would fail in nearly every row.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // Rounding comes before grouping: 999.994 stays at 999.99, while 999.995 becomes 1,000.00 and
  // gains a separator. Negative amounts and NaN have no sensible balance to show and come out as
  // 0.00.
  const struct {
    double credits;
    const char* shown;
  } cases[] = {
      {1000.0, "1,000.00"},          {0.0, "0.00"},  {999.994, "999.99"}, {999.995, "1,000.00"},
      {1234567.891, "1,234,567.89"}, {-5.0, "0.00"}, {12.5, "12.50"},     {std::nan(""), "0.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_credits(c.credits), c.shown) << c.credits;
  // The default locale belongs to the whole process, so it is set to C again before later tests
  // run.
  QLocale::setDefault(QLocale::c());
}

TEST_F(MainWindowTest, BadgeShowsTheBalanceAndDeductionsNeverGoBelowZero) {
  PelloraMainWindow& w = open_window();
  EXPECT_EQ(test_seam(w).credit_label()->text(), "1,000.00 Credits");
  // Zero and negative amounts are ignored. If -12 were simply subtracted, it would raise the
  // balance to 1,012; the badge and the stored balance are both checked, since they could drift
  // apart.
  test_seam(w)._deduct_credits(0.0);
  test_seam(w)._deduct_credits(-12.0);
  EXPECT_EQ(test_seam(w).credit_label()->text(), "1,000.00 Credits");
  EXPECT_DOUBLE_EQ(store->user(user_id)->credits, 1000.0);
  // 1000 - 0.125 is 999.875, which the badge rounds to 999.88. The value 0.125 is exact in binary,
  // so the result does not hang on a representation error.
  test_seam(w)._deduct_credits(0.125);
  EXPECT_EQ(test_seam(w).credit_label()->text(), "999.88 Credits");
  // Takes far more than the 999.875 left. The balance stops at zero in the store as well as on the
  // badge, where format_credits would hide a negative number anyway.
  test_seam(w)._deduct_credits(5000.0);
  EXPECT_EQ(test_seam(w).credit_label()->text(), "0.00 Credits");
  EXPECT_DOUBLE_EQ(store->user(user_id)->credits, 0.0);
}

// --- backend check and model list ---

class MainWindowWithKeyTest : public MainWindowTest {
 protected:
  // SetUp() calls this while building the backend, before any window exists. With a key
  // configured, the health answer leads the window on to ask for /models.
  bool backend_has_key() const override { return true; }
};

TEST_F(MainWindowWithKeyTest, ReplacesTheModelListWhenTheBackendHasAKey) {
  PelloraMainWindow& w = open_window();
  // The built-in descriptions until the backend has answered.
  EXPECT_EQ(test_seam(w).model_combo()->itemData(0, Qt::ToolTipRole).toString(),
            "Fastest and lowest cost");
  // Waits for /models by name first. wait_for_backend_checks() asks only for /health and for no
  // running workers, which could hold for a moment between the two requests; afterwards it ensures
  // that the models worker has ended too.
  ASSERT_TRUE(wait_until([&] { return backend->answered("/models"); }));
  ASSERT_TRUE(wait_for_backend_checks());
  EXPECT_EQ(combo_values(test_seam(w).model_combo()),
            QStringList({"gpt-5.4-nano", "gpt-5.4-mini", "gpt-5.4", "gpt-5.5"}));
  // The description is what proves the replacement: the built-in entry said "Fastest and lowest
  // cost", and this wording comes from the backend. The ids alone could not tell the two lists
  // apart.
  EXPECT_EQ(test_seam(w).model_combo()->itemData(0, Qt::ToolTipRole).toString(),
            "Fastest and lowest-cost option");
  EXPECT_EQ(test_seam(w).models().size(), 4);
  // Refilling the box must not leave it on the first entry; the default model is selected again,
  // although it is second in the list.
  EXPECT_EQ(test_seam(w).model_combo()->currentData().toString(), "gpt-5.4-mini");
}

TEST_F(MainWindowTest, KeepsTheBuiltInListAndSkipsModelsWithoutAKey) {
  PelloraMainWindow& w = open_window();
  ASSERT_TRUE(wait_for_backend_checks());
  // Checked only after the workers have ended, so a late request for /models cannot slip past. The
  // health answer without a key is what stops the window from asking.
  EXPECT_FALSE(backend->answered("/models"));
  EXPECT_EQ(test_seam(w).models(), DEFAULT_MODELS());
  EXPECT_EQ(test_seam(w).model_combo()->itemText(3), "GPT-5.5");
  EXPECT_EQ(test_seam(w).model_combo()->itemData(3, Qt::ToolTipRole).toString(), "Premium model");
}

TEST_F(MainWindowTest, UnreachableBackendIsSilent) {
  // Replaces the address SetUp() stored, and must do so before the window opens and starts its
  // check. Nothing is expected to listen on port 1, so the connection fails.
  store->set_setting("backend_url", "http://127.0.0.1:1");
  PelloraMainWindow& w = open_window();
  // First sees a worker running, then sees none. Without this step the next wait would succeed at
  // once if the check had never started, and the test would prove nothing.
  ASSERT_TRUE(wait_until([&] { return !w.findChildren<JsonRequestThread*>().isEmpty(); }, 2000));
  ASSERT_TRUE(wait_until([&] { return w.findChildren<JsonRequestThread*>().isEmpty(); }));
  // SetUp() turned on DialogSeam's interception, so a message box would be counted here instead of
  // blocking the test.
  EXPECT_EQ(DialogSeam::shown().size(), 0);
  EXPECT_EQ(test_seam(w).models(), DEFAULT_MODELS());
}

TEST_F(MainWindowTest, DefaultModelMissingFromTheListSelectsTheFirst) {
  // Settings of an account carry its id in the key: account 7 would use "user:7:default_model".
  // The model named here is in no list, so the box falls back to index 0, while the valid length
  // beside it is still honoured.
  store->set_setting(QStringLiteral("user:%1:default_model").arg(user_id), "gpt-9-imaginary");
  store->set_setting(QStringLiteral("user:%1:default_response_length").arg(user_id), "detailed");
  PelloraMainWindow& w = open_window();
  EXPECT_EQ(test_seam(w).model_combo()->currentIndex(), 0);
  EXPECT_EQ(test_seam(w).model_combo()->currentData().toString(), "gpt-5.4-nano");
  EXPECT_EQ(test_seam(w).length_combo()->currentData().toString(), "detailed");
}

TEST_F(MainWindowTest, ModelAnswersWithoutUsableEntriesChangeNothing) {
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"empty list", R"({"models": []})"},
      {"not a list", R"({"models": {"id": "x", "label": "X"}})"},
      {"missing", R"({"default_model": "x"})"},
      {"no entry with both id and label", R"({"models": [{"id": "a"}, {"label": "B"}, 3]})"},
  };
  // Each pass has its own server and its own window, as the window starts its backend check when
  // it is opened.
  for (const auto& c : cases) {
    // A backend of our own that reports a key and answers /models with the case's body.
    RouteServer fake;
    // The health answer must report a key, or the window would never ask for /models and every
    // case would pass without testing its body.
    fake.server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status": "ok", "openai_key_configured": true})", "application/json");
    });
    fake.server.Get("/models",
                    [body = std::string(c.body)](const httplib::Request&, httplib::Response& res) {
                      res.set_content(body, "application/json");
                    });
    fake.start();
    store->set_setting("backend_url", fake.url());
    PelloraMainWindow& w = open_window();
    // The server records the path on its own thread, which says only that it answered. The wait
    // for the workers that follows gives the window time to take in the answer before its list is
    // compared.
    ASSERT_TRUE(wait_until([&] { return fake.answered("/models"); })) << c.name;
    ASSERT_TRUE(wait_until([&] { return w.findChildren<JsonRequestThread*>().isEmpty(); }));
    EXPECT_EQ(test_seam(w).models(), DEFAULT_MODELS()) << c.name;
    EXPECT_EQ(test_seam(w).model_combo()->count(), 4) << c.name;
    // Destroys the window while this pass's server still runs. open_window() would otherwise build
    // the next window before letting go of this one.
    window.reset();
  }
}

TEST_F(MainWindowTest, ModelAnswerKeepsTheOpenChatsModelAndDropsBadEntries) {
  RouteServer fake;
  // Leaves out the "status" field, so the key flag alone must be enough for the window to go on to
  // /models.
  fake.server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"openai_key_configured": true})", "application/json");
  });
  // Four entries, two usable: the one with an empty id and the bare string are dropped, and
  // "m-one" stays. The first entry has no description, which must give an empty tooltip and not
  // cost it its place.
  fake.server.Get("/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"models": [{"id": "gpt-5.4-nano", "label": "Nano"}, {"id": "", "label": "X"},
                       "text", {"id": "m-one", "label": "One", "description": "d"}]})",
        "application/json");
  });
  fake.start();
  store->set_setting("backend_url", fake.url() + "/");
  // The chat's model is not offered yet: the box shows the first built-in model meanwhile.
  const QString id = store->create_chat(user_id, "m-one", true);
  PelloraMainWindow& w = open_window();
  w.load_chat(id);
  EXPECT_EQ(test_seam(w).model_combo()->currentData().toString(), "gpt-5.4-nano");
  // Two entries can only come from the fake server, since the built-in list has four, so the size
  // shows that the answer has been applied.
  ASSERT_TRUE(wait_until([&] { return test_seam(w).models().size() == 2; }));
  EXPECT_EQ(combo_values(test_seam(w).model_combo()), QStringList({"gpt-5.4-nano", "m-one"}));
  // The box showed the first model as a makeshift; once the chat's own model is on offer, it is
  // selected.
  EXPECT_EQ(test_seam(w).model_combo()->currentData().toString(), "m-one");
  EXPECT_EQ(test_seam(w).model_combo()->itemData(0, Qt::ToolTipRole).toString(), "");
  EXPECT_EQ(test_seam(w).model_combo()->itemData(1, Qt::ToolTipRole).toString(), "d");
  // Neither the makeshift selection nor the refill may be saved as if the user had chosen it, or
  // the chat would have lost "m-one" for "gpt-5.4-nano".
  EXPECT_EQ(store->chat(id)->model, "m-one");
}

// --- composer keys ---

TEST_F(MainWindowTest, ComposerKeysSubmitOrBreakTheLine) {
  PelloraMainWindow& w = open_window();
  EnterTextEdit* composer = test_seam(w).composer();
  // Shift decides first: with it, Enter breaks the line even if Ctrl is held. Otherwise Ctrl means
  // a direct submission, and Alt or the keypad flag makes no difference.
  const struct {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int clarify;
    int direct;
    bool new_line;
  } cases[] = {
      {"Enter", Qt::Key_Return, Qt::NoModifier, 1, 0, false},
      {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, 1, 0, false},
      {"Alt+Enter", Qt::Key_Return, Qt::AltModifier, 1, 0, false},
      {"Ctrl+Enter", Qt::Key_Return, Qt::ControlModifier, 0, 1, false},
      {"Ctrl+keypad Enter", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, 0, 1, false},
      {"Shift+Enter", Qt::Key_Return, Qt::ShiftModifier, 0, 0, true},
      {"Shift+Ctrl+Enter", Qt::Key_Return, Qt::ShiftModifier | Qt::ControlModifier, 0, 0, true},
  };
  // Disconnect the window so the test counts the signals alone.
  QObject::disconnect(composer, nullptr, &w, nullptr);
  for (const auto& c : cases) {
    composer->setPlainText("line");
    // setPlainText() leaves the cursor at the start. Moving it to the end makes a line break give
    // "line\n" and not "\nline".
    composer->moveCursor(QTextCursor::End);
    int clarify = 0;
    int direct = 0;
    const auto a = QObject::connect(composer, &EnterTextEdit::clarify_submit, [&] { ++clarify; });
    const auto b = QObject::connect(composer, &EnterTextEdit::direct_submit, [&] { ++direct; });
    QTest::keyClick(composer, c.key, c.modifiers);
    // The lambdas count into variables of this pass, so they must be disconnected before those go
    // out of scope and before the next pass adds its own.
    QObject::disconnect(a);
    QObject::disconnect(b);
    EXPECT_EQ(clarify, c.clarify) << c.name;
    EXPECT_EQ(direct, c.direct) << c.name;
    EXPECT_EQ(composer->toPlainText(), c.new_line ? "line\n" : "line") << c.name;
  }
  composer->clear();
  QTest::keyClicks(composer, "ab");
  EXPECT_EQ(composer->toPlainText(), "ab");
  // Tab leaves the composer instead of typing a tab character.
  EXPECT_TRUE(composer->tabChangesFocus());
  QTest::keyClick(composer, Qt::Key_Tab);
  EXPECT_EQ(composer->toPlainText(), "ab");
}

// --- automatic titles ---

TEST(AutoChatTitle, CollapsesWhitespaceAndCutsLongTextsByCodePoints) {
  const QString forty_eight(48, u'a');
  const QString emoji = QString::fromUtf8("\U0001F600");
  QString emoji_48;
  // Each emoji is a surrogate pair, two QChars, so 48 of them make 96 units. Counting units would
  // cut this text although it is exactly at the limit; the cut one keeps 45 emoji, which is
  // left(90).
  for (int i = 0; i < 48; ++i) emoji_48 += emoji;
  // Texts up to 48 code points stay whole; longer ones keep 45 and gain an ellipsis. In the
  // blank-at-the-cut row, 44 + 1 + 10 is 55, so the first 45 end in the blank, which is trimmed
  // before the ellipsis is added.
  const struct {
    const char* name;
    QString text;
    QString title;
  } cases[] = {
      {"48 code points kept whole", forty_eight, forty_eight},
      {"49 code points cut to 45 and an ellipsis", forty_eight + "b",
       QString(45, u'a') + QChar(0x2026)},
      {"runs of white space collapse", "  plan\t\na   trip \n", "plan a trip"},
      {"trailing blank at the cut removed", QString(44, u'x') + " " + QString(10, u'y'),
       QString(44, u'x') + QChar(0x2026)},
      {"emoji count as one each", emoji_48, emoji_48},
      {"emoji cut between pairs", emoji_48 + emoji, emoji_48.left(90) + QChar(0x2026)},
      {"blank gives nothing", " \t\n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_chat_title(c.text), c.title) << c.name;
}

TEST_F(MainWindowTest, TitlesOnlyChatsStillNamedNewChat) {
  PelloraMainWindow& w = open_window();
  w.new_chat();
  // new_chat() only opens a draft; _ensure_chat() turns it into a stored chat and returns its id,
  // which the titling needs.
  const QString id = test_seam(w)._ensure_chat();
  test_seam(w)._maybe_title_chat(QString(49, u'q'));
  EXPECT_EQ(store->chat(id)->title, QString(45, u'q') + QChar(0x2026));
  EXPECT_EQ(test_seam(w).chat_title()->text(), store->chat(id)->title);
  // The title is no longer "New chat", so a second submission leaves it alone.
  test_seam(w)._maybe_title_chat("something else");
  EXPECT_EQ(store->chat(id)->title, QString(45, u'q') + QChar(0x2026));
  // Renamed by the user to exactly "New chat": titled again at the next submission.
  store->update_chat(id, {{"title", "New chat"}});
  test_seam(w)._maybe_title_chat("  second   round ");
  EXPECT_EQ(store->chat(id)->title, "second round");
  // A blank submission leaves the title "New chat".
  store->update_chat(id, {{"title", "New chat"}});
  test_seam(w)._maybe_title_chat("   ");
  EXPECT_EQ(store->chat(id)->title, "New chat");
  // Titling several times updates the one sidebar row and adds none.
  ASSERT_EQ(test_seam(w).chat_list()->count(), 1);
}

// A chat about HTML is titled with its tags; the top bar must show them, not render them (Qt
// labels take text that starts like a tag as rich text and would swallow those words).
TEST_F(MainWindowTest, TitleAndAccountShowMarkupLiterally) {
  PelloraMainWindow& w = open_window();
  const QString auto_title = "Use <b> or <strong> for bold?";
  const QString renamed = "<div>layout</div> & <i>help</i>";
  const QString stored = "<h1>Big</h1> question";
  // Every character takes its room: a label that rendered the tags would be narrower.
  auto expect_literal = [&w](const QString& title, const char* how) {
    // Pending updates must run first, so that the width is measured for the new text.
    settle();
    EXPECT_EQ(test_seam(w).chat_title()->text(), title) << how;
    EXPECT_GE(test_seam(w).chat_title()->sizeHint().width(),
              test_seam(w).chat_title()->fontMetrics().horizontalAdvance(title))
        << how;
  };
  w.new_chat();
  const QString id = test_seam(w)._ensure_chat();
  test_seam(w)._maybe_title_chat(auto_title);
  expect_literal(auto_title, "automatic title");
  DialogSeam::intercept();
  // The answer is handed to the seam before the Rename action, because the dialog asks for it
  // during that call.
  DialogSeam::answer_text(renamed);
  test_seam(w)._chat_menu_action(id, PelloraMainWindow::ChatMenuChoice::Rename);
  expect_literal(renamed, "renamed");
  w.load_chat(make_chat(stored));
  expect_literal(stored, "opened");

  // The account line likewise shows an address that starts like a tag as typed.
  const QString email = "<b>bo</b>@example.com";
  const qint64 other =
      store->create_user(email, "correct horse", "What city were you born in?", "Paris");
  // A local window for the second account on the same store. It is destroyed when the test body
  // ends, before TearDown() frees the store it points to.
  PelloraMainWindow second(store.get(), other);
  second.show();
  settle();
  EXPECT_EQ(test_seam(second).account_label()->text(), email);
  // Qt renders tooltips that look like markup as well, so the raw string may have to differ from
  // the address. What counts is the text a reader ends up with.
  EXPECT_EQ(tooltip_as_read(test_seam(second).account_label()->toolTip()), email);
  EXPECT_GE(test_seam(second).account_label()->sizeHint().width(),
            test_seam(second).account_label()->fontMetrics().horizontalAdvance(email));
}

// --- per-chat controls ---

TEST_F(MainWindowTest, DraftControlsWriteNothingUntilTheFirstSubmission) {
  PelloraMainWindow& w = open_window();
  w.new_chat();
  // Entries are picked by their data, so the test does not depend on their order. All three
  // controls are moved away from their defaults, so each stored value below must come from the
  // draft.
  test_seam(w).model_combo()->setCurrentIndex(test_seam(w).model_combo()->findData("gpt-5.5"));
  test_seam(w).length_combo()->setCurrentIndex(test_seam(w).length_combo()->findData("concise"));
  test_seam(w).web_toggle()->click();
  EXPECT_EQ(test_seam(w).web_toggle()->text(), "Web search: OFF");
  EXPECT_TRUE(store->chats(user_id).empty());

  test_seam(w).composer()->setPlainText("Compare two laptops");
  test_seam(w).send_button()->click();
  const auto chats = store->chats(user_id);
  // Stops the test if there is not exactly one chat, because chats[0] is read from here on.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].model, "gpt-5.5");
  EXPECT_EQ(chats[0].response_length, "concise");
  EXPECT_FALSE(chats[0].web_search);
  EXPECT_EQ(chats[0].title, "Compare two laptops");
  EXPECT_EQ(test_seam(w).current_chat_id(), chats[0].id);
  EXPECT_EQ(test_seam(w).content_stack()->currentWidget(), test_seam(w).chat_page());
  EXPECT_EQ(test_seam(w).chat_list()->current_chat_id(), chats[0].id);
  EXPECT_TRUE(test_seam(w).composer()->toPlainText().isEmpty());
  // The stored request is the first card (the answer's cards follow it).
  ASSERT_GE(cards().size(), 1);
  EXPECT_EQ(cards()[0]->content(), "Compare two laptops");
  EXPECT_EQ(cards()[0]->role(), "user");

  // In an open chat every change is written at once.
  test_seam(w).model_combo()->setCurrentIndex(test_seam(w).model_combo()->findData("gpt-5.4"));
  test_seam(w).length_combo()->setCurrentIndex(test_seam(w).length_combo()->findData("detailed"));
  test_seam(w).web_toggle()->click();
  // Reads the chat again, as `chats` is a copy taken before these changes.
  const auto chat = store->chat(chats[0].id);
  EXPECT_EQ(chat->model, "gpt-5.4");
  EXPECT_EQ(chat->response_length, "detailed");
  EXPECT_TRUE(chat->web_search);
}

TEST_F(MainWindowTest, OpeningAChatSetsItsControlsWithoutWritingBack) {
  // Model, length and web search all differ from what a new window shows, so each control really
  // has to move when the chat is loaded.
  const QString id = store->create_chat(user_id, "gpt-5.4-nano", false, "concise");
  const QString before = store->chat(id)->updated_at;
  PelloraMainWindow& w = open_window();
  w.load_chat(id);
  EXPECT_EQ(test_seam(w).model_combo()->currentData().toString(), "gpt-5.4-nano");
  EXPECT_EQ(test_seam(w).length_combo()->currentData().toString(), "concise");
  EXPECT_FALSE(test_seam(w).web_toggle()->isChecked());
  EXPECT_EQ(test_seam(w).web_toggle()->text(), "Web search: OFF");
  // Moving a box or toggle in code can emit the same signals as a user's choice. An unchanged time
  // stamp shows that loading did not save the chat through them.
  EXPECT_EQ(store->chat(id)->updated_at, before);
}

// --- composer width ---

TEST_F(MainWindowTest, ComposerColumnTakesSixtyPercentButAtLeast360) {
  PelloraMainWindow& w = open_window();
  w.new_chat();
  // Grows the window and then shrinks it to its minimum width of 980, so the column has to follow
  // in both directions.
  for (const int width : {1240, 1600, 980}) {
    w.resize(width, 820);
    settle();
    // 48 is the composer host's left and right margins, 24 each. A host 970 wide leaves 922, and
    // 60% of that, cut to a whole number, is 553.
    const int usable = std::max(1, test_seam(w).composer_frame()->contentsRect().width()) - 48;
    EXPECT_EQ(test_seam(w).composer_column()->width(),
              std::max(360, static_cast<int>(0.6 * usable)))
        << width;
  }
  // Narrow host: 60% of the usable width is below 360.
  test_seam(w).composer_frame()->setFixedWidth(500);
  settle();
  // Only the host was resized, not the window, so the width is recomputed by a direct call.
  test_seam(w)._update_composer_width();
  // Minimum and maximum are equal, which is how the column is pinned to one width.
  EXPECT_EQ(test_seam(w).composer_column()->minimumWidth(), 360);
  EXPECT_EQ(test_seam(w).composer_column()->maximumWidth(), 360);
}

// --- theme ---

TEST_F(MainWindowTest, ThemeSettingChoosesThePaletteAndStylesThePages) {
  // Only the exact text "dark" gives the dark palette. An empty setting and the capitalised "Dark"
  // both fall back to light.
  const struct {
    const char* setting;
    const Palette* palette;
  } cases[] = {{"dark", &DARK}, {"light", &LIGHT}, {"", &LIGHT}, {"Dark", &LIGHT}};
  for (const auto& c : cases) {
    store->set_setting(QStringLiteral("user:%1:theme").arg(user_id), c.setting);
    PelloraMainWindow& w = open_window();
    EXPECT_TRUE(test_seam(w).theme() == *c.palette) << c.setting;
    // The style sheet is set on the application, not on the window, so each pass must replace what
    // the one before it left behind.
    EXPECT_EQ(qApp->styleSheet(), stylesheet(*c.palette)) << c.setting;
    EXPECT_EQ(test_seam(w).scroll_content()->styleSheet(),
              "*[pelloraPage=\"true\"]{background:" + (*c.palette)["bg"] + ";}");
    EXPECT_TRUE(test_seam(w).web_toggle()->styleSheet().contains((*c.palette)["accent_soft"]))
        << c.setting;
    // The pages' background must not wipe the fills of the buttons on them.
    w.show();
    QCoreApplication::processEvents();
    const QImage button = test_seam(w).start_first_chat_button()->grab().toImage();
    // Samples a point near the left edge at mid height, to hit the button's fill and not its
    // centred text. Comparing names compares the colours as #rrggbb, however the palette writes
    // them.
    EXPECT_EQ(button.pixelColor(12, button.height() / 2).name(),
              QColor((*c.palette)["accent"]).name())
        << c.setting;
    window.reset();
  }
}

TEST_F(MainWindowTest, ThemeChangeWhileBusyRedrawsOnceIdle) {
  const QString id = make_chat("Themed");
  store->add_message(id, "user", "hello");
  PelloraMainWindow& w = open_window();
  w.load_chat(id);
  // QPointer turns null when the card is deleted. A redraw builds new cards, so this pointer tells
  // whether one has happened.
  QPointer<MessageWidget> before = cards().value(0);
  ASSERT_TRUE(before);
  test_seam(w)._set_busy(true, true);
  // Changes the window's settings in memory only; _apply_theme() then works from them as it would
  // after a change by the user.
  test_seam(w).settings()["theme"] = "light";
  test_seam(w)._apply_theme();
  settle();
  EXPECT_TRUE(before) << "a busy window must keep the cards its exchange updates";
  // Ending the busy state carries out the redraw that was held back. The settle() after it is
  // needed because the old card goes by deferred deletion.
  test_seam(w)._set_busy(false);
  settle();
  EXPECT_FALSE(before);
  ASSERT_EQ(cards().size(), 1);
  EXPECT_TRUE(cards()[0]->theme() == LIGHT);
}

// --- busy flag ---

TEST_F(MainWindowTest, BusyStateGovernsTheThreeButtons) {
  PelloraMainWindow& w = open_window();
  // A visible Stop button needs its parents visible too, so the empty page has to give way to the
  // chat page first.
  w.new_chat();
  // The second argument asks for the Stop button; without it, as further down, the window is busy
  // but offers no way to stop.
  test_seam(w)._set_busy(true, true);
  EXPECT_TRUE(test_seam(w).busy());
  EXPECT_FALSE(test_seam(w).send_button()->isEnabled());
  EXPECT_FALSE(test_seam(w).clarify_button()->isEnabled());
  EXPECT_TRUE(test_seam(w).stop_button()->isVisible());
  test_seam(w)._set_busy(false);
  EXPECT_TRUE(test_seam(w).send_button()->isEnabled());
  EXPECT_TRUE(test_seam(w).clarify_button()->isEnabled());
  EXPECT_FALSE(test_seam(w).stop_button()->isVisible());
  // A duvizirer step: busy without Stop.
  test_seam(w)._set_busy(true);
  EXPECT_FALSE(test_seam(w).stop_button()->isVisible());
  // Busy: Send now is ignored and stores nothing.
  test_seam(w).composer()->setPlainText("not now");
  // Called directly because a disabled button would swallow the click. The method must refuse on
  // its own, before it turns the draft into a stored chat.
  w.send_message();
  EXPECT_TRUE(store->chats(user_id).empty());
  test_seam(w)._set_busy(false);
}

TEST_F(MainWindowTest, SendNowWithNothingToSendDoesNothing) {
  PelloraMainWindow& w = open_window();
  w.new_chat();
  test_seam(w).composer()->setPlainText("  \n ");
  test_seam(w).send_button()->click();
  // Ctrl+Enter reaches sending by another path than the button, so both are tried. Neither may
  // create an empty chat.
  QTest::keyClick(test_seam(w).composer(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_TRUE(store->chats(user_id).empty());
  EXPECT_TRUE(cards().isEmpty());
}

// --- closing ---

TEST_F(MainWindowTest, ClosingStopsARunningStream) {
  // A stream route that holds the answer open until it is told to end.
  std::mutex mutex;
  // The route's handler uses these variables by reference on the server's thread. They are
  // declared before `fake` and so outlive it; its destructor stops the server and joins that
  // thread first.
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<bool> reached{false};
  RouteServer fake;
  fake.server.Post("/held-stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      // Tells the test that the answer has begun, so the window is closed in the middle of a
      // stream and not before the connection is made.
      reached = true;
      const std::string start = "{\"type\": \"start\", \"model\": \"gpt-5.4-mini\"}\n";
      sink.write(start.data(), start.size());
      std::unique_lock lock(mutex);
      // The limit of 20 seconds lets the handler end even if a failed ASSERT leaves the test
      // before the release; the server's destructor could otherwise wait on it for ever.
      released_cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      sink.done();
      return true;
    });
  });
  fake.start();
  PelloraMainWindow& w = open_window();
  auto* stream = new StreamRequestThread(fake.url() + "/held-stream", test_seam(w)._headers(),
                                         QJsonObject{{"messages", QJsonArray()}}, &w);
  QJsonObject result;
  // With the window as context, the slot runs on the window's thread, so `result` is filled only
  // while the event loop runs. The wait_until further down provides that.
  QObject::connect(stream, &StreamRequestThread::completed, &w,
                   [&](const QJsonObject& object) { result = object; });
  // Registers the stream as the window's current one, which is how closing finds it.
  test_seam(w).current_stream() = stream;
  stream->start();
  ASSERT_TRUE(wait_until([&] { return reached.load(); }));
  w.close();
  EXPECT_TRUE(stream->stop_requested());
  // Checked straight after close(), while the route still holds its answer open. Closing must
  // therefore break off the request and wait for the thread, not wait for the server to finish.
  EXPECT_TRUE(stream->isFinished());
  {
    // The flag is changed under the mutex, so the handler cannot miss the change between testing
    // it and going to sleep.
    const std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return !result.isEmpty(); }));
  // A stopped stream still reports completion, marked as "stopped", so a receiver can tell it from
  // an answer that ran to its end.
  EXPECT_TRUE(result.value("stopped").toBool());
}

}  // namespace
}  // namespace pellora::client::testing
