// How long opening a stored chat keeps the GUI thread busy, offscreen, with a real store: chats
// of 200 and 1,000 messages of about 2,000 characters of Markdown each.
//
//   visible: load_chat() plus the event-loop turn that lays out and paints the newest cards,
//            i.e. until the user sees the chat and can act;
//   all:     until every card of the chat exists and the cards in and near the view are built
//            and laid out (the others are built when the reader scrolls near them);
//   scroll:  opening plus scrolling from the bottom to the top one view at a time, so every
//            card is built and laid out: the whole cost of a chat that is read to its start,
//            with the longest wait after one step of a view.
//
// Run: QT_QPA_PLATFORM=offscreen build/<dir>/bench/chat_open_bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <memory>

#include "client/core/database.h"
#include "client/ui/window/main_window.h"
#include "client/ui/window/main_window_test_seam.h"

namespace {

using pellora::client::Database;
using pellora::client::PelloraMainWindow;

QApplication& app() {
  static int argc = 1;
  static char name[] = "chat_open_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *instance;
}

// About 2,000 characters of typical answer Markdown: headings, emphasis, lists, code, a table.
QString markdown_answer(int n) {
  QString text = QStringLiteral(
                     "## Answer %1\n\nHere is a **clear** plan with *several* steps "
                     "and a [link](https://example.com/%1).\n\n")
                     .arg(n);
  for (int i = 1; i <= 6; ++i) {
    text += QStringLiteral(
                "%1. Step %1: consider the `option_%1` and weigh its cost against the "
                "benefit it brings over time.\n")
                .arg(i);
  }
  text +=
      "\n```cpp\nint main() {\n  return compute(42) * 2;\n}\n```\n\n"
      "| Item | Cost | Note |\n|---|---|---|\n| A | 10 | cheap |\n| B | 20 | better |\n\n";
  while (text.size() < 2000) {
    text += "A closing paragraph that explains the reasoning in plain words and keeps going. ";
  }
  return text;
}

// About 2,000 characters with three fenced blocks in different languages, a table and inline
// code: what a programming chat holds.
QString code_rich_answer(int n) {
  QString text = QStringLiteral("## Fix %1\n\nChange `parse_%1()` so it returns early:\n\n").arg(n);
  text +=
      "```python\ndef parse(items):\n    # skip the empty ones\n    for i, item in "
      "enumerate(items):\n        if not item:\n            continue\n        yield i, "
      "item.strip()\n```\n\n"
      "```cpp\n#include <vector>\nint total(const std::vector<int>& v) {\n  int sum = 0;\n  "
      "for (int x : v) sum += x * 2;  // doubled\n  return sum;\n}\n```\n\n"
      "```bash\nfor f in *.txt; do\n  echo \"$f\" | wc -c\ndone\n```\n\n"
      "| Option | Cost | Note |\n|---|---|---|\n| `fast` | 10 | cheap |\n| `safe` | 20 | "
      "better |\n\n";
  while (text.size() < 2000) {
    text += "A closing paragraph that explains the reasoning in plain words and keeps going. ";
  }
  return text;
}

struct Fixture {
  QTemporaryDir dir;
  std::unique_ptr<Database> store;
  std::unique_ptr<PelloraMainWindow> window;
  QString chat_id;

  explicit Fixture(int messages, bool code_rich = false) {
    app();
    store = std::make_unique<Database>(
        dir.filePath("pellora.db"),
        "PelloraBench-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    const qint64 user = store->create_user("bench@example.com", "password1", "Q?", "answer");
    store->set_setting("backend_url", "http://127.0.0.1:1");  // nothing answers; checks fail fast
    chat_id = store->create_chat(user, "gpt-5.4-mini", true);
    for (int i = 0; i < messages; ++i) {
      if (i % 2 == 0) {
        store->add_message(chat_id, "user",
                           QStringLiteral("Question %1: how should I do it?").arg(i));
      } else {
        store->add_message(chat_id, "assistant",
                           code_rich ? code_rich_answer(i) : markdown_answer(i), "gpt-5.4-mini");
      }
    }
    window = std::make_unique<PelloraMainWindow>(store.get(), user);
    window->show();
    settle();
  }

  static void settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
};

void open_chat(benchmark::State& state, bool wait_for_all, bool code_rich = false) {
  Fixture fixture(static_cast<int>(state.range(0)), code_rich);
  for (auto _ : state) {
    fixture.window->load_chat(fixture.chat_id);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (wait_for_all) {
      while (!test_seam(fixture.window)._saved_messages_complete()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    state.PauseTiming();
    fixture.window->new_chat();
    Fixture::settle();
    state.ResumeTiming();
  }
}

void until_built(PelloraMainWindow& window) {
  while (!test_seam(window)._saved_messages_complete()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

void BM_OpenChatScrollToTop(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  PelloraMainWindow& window = *fixture.window;
  for (auto _ : state) {
    window.load_chat(fixture.chat_id);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    until_built(window);
    QScrollBar* bar = test_seam(window).scroll()->verticalScrollBar();
    bar->setValue(bar->maximum());
    until_built(window);
    // One step is what the reader waits for after scrolling by a view.
    double longest_step_ms = 0;
    int steps = 0;
    while (bar->value() > 0) {
      QElapsedTimer step;
      step.start();
      bar->setValue(bar->value() - test_seam(window).scroll()->viewport()->height());
      until_built(window);
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      longest_step_ms = std::max(longest_step_ms, step.nsecsElapsed() / 1e6);
      ++steps;
    }
    state.counters["longest_step_ms"] = longest_step_ms;
    state.counters["steps"] = steps;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    state.PauseTiming();
    window.new_chat();
    Fixture::settle();
    state.ResumeTiming();
  }
}

void BM_OpenChatVisible(benchmark::State& state) {
  open_chat(state, false);
}
void BM_OpenChatAllCards(benchmark::State& state) {
  open_chat(state, true);
}

void BM_OpenCodeChatVisible(benchmark::State& state) {
  open_chat(state, false, true);
}
void BM_OpenCodeChatAllCards(benchmark::State& state) {
  open_chat(state, true, true);
}

BENCHMARK(BM_OpenCodeChatVisible)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenCodeChatAllCards)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenChatVisible)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenChatAllCards)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenChatScrollToTop)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
