// Opening and reading a chat of 10,000 or 100,000 messages, offscreen, with a real store:
//
//   first_paint: load_chat() until the newest cards are built, laid out and painted: what the
//                user waits for after the click;
//   rss_growth_mb: how much the process grew by opening the chat (pages near the view only);
//   scroll:      from the bottom towards the top one view at a time, and the thumb dragged to
//                the very top as one more step. Each event-loop turn is a frame the reader may
//                wait on (the one that takes the scroll and paints, those that build the cards
//                around the view): the longest, 99th percentile and median turn, how many took
//                over 16 ms, and the median whole step until the cards around the view are built.
//
// The stores come from the bench's history generator: 1,000 chats and 100,000 messages (200,000
// for the long chat of 100,000), answers of 0.5-16 KB rich in code and tables.
// Run: QT_QPA_PLATFORM=offscreen build/<dir>/bench/long_chat_open_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "bench/history_store.h"
#include "client/core/database.h"
#include "client/ui/window/main_window.h"
#include "client/ui/window/main_window_test_seam.h"

namespace {

using pellora::client::Database;
using pellora::client::PelloraMainWindow;

QApplication& app() {
  static int argc = 1;
  static char name[] = "long_chat_open_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *instance;
}

double rss_mb() {
  QFile statm("/proc/self/statm");
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  if (fields.size() < 2) return 0;
  return fields[1].toDouble() * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A heavy user's history from the bench's generator, with one chat of `messages` messages.
struct Store {
  QTemporaryDir dir;
  std::unique_ptr<Database> db;
  qint64 user = 0;
  QString chat_id;

  explicit Store(int messages) {
    app();
    pellora::bench::HistoryStoreOptions options;
    options.path = dir.filePath("pellora.db");
    options.chats = 1000;
    options.messages = std::max<qint64>(100000, 2 * static_cast<qint64>(messages));
    options.big_chat = messages;
    const pellora::bench::HistoryStoreSummary made = pellora::bench::write_history_store(options);
    db = std::make_unique<Database>(
        options.path, "PelloraBench-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    user = made.account_id;
    chat_id = made.big_chat_id;
    db->set_setting("backend_url", "http://127.0.0.1:1");  // nothing answers; checks fail fast
  }
};

// One store per size for the whole run: made once, it takes longer than every measurement.
Store& store_of(int messages) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& slot = stores[messages];
  if (!slot) slot = std::make_unique<Store>(messages);
  return *slot;
}

void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

std::unique_ptr<PelloraMainWindow> open_window(Store& store) {
  auto window = std::make_unique<PelloraMainWindow>(store.db.get(), store.user);
  window->resize(1100, 800);
  window->show();
  settle();
  return window;
}

void until_built(PelloraMainWindow& window) {
  while (!test_seam(window)._saved_messages_complete()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

void BM_LongChatFirstPaint(benchmark::State& state) {
  Store& store = store_of(static_cast<int>(state.range(0)));
  auto window = open_window(store);
  double growth = 0;
  for (auto _ : state) {
    const double before = rss_mb();
    window->load_chat(store.chat_id);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    until_built(*window);
    window->repaint();
    state.PauseTiming();
    settle();
    growth = std::max(growth, rss_mb() - before);
    window->new_chat();
    settle();
    state.ResumeTiming();
  }
  state.counters["rss_growth_mb"] = growth;
}

void BM_LongChatScrollToTop(benchmark::State& state) {
  Store& store = store_of(static_cast<int>(state.range(0)));
  const int step_limit = static_cast<int>(state.range(1));
  auto window = open_window(store);
  for (auto _ : state) {
    window->load_chat(store.chat_id);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    until_built(*window);
    QScrollBar* bar = test_seam(*window).scroll()->verticalScrollBar();
    settle();
    until_built(*window);
    // Every event-loop turn is one frame the reader may wait on: the turn that takes the scroll,
    // then those that build the cards around the view.
    std::vector<double> turns;
    std::vector<double> steps;
    auto step = [&](int value) {
      QElapsedTimer whole;
      whole.start();
      QElapsedTimer timer;
      timer.start();
      bar->setValue(value);
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      turns.push_back(timer.nsecsElapsed() / 1e6);
      while (!test_seam(*window)._saved_messages_complete()) {
        timer.restart();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        turns.push_back(timer.nsecsElapsed() / 1e6);
      }
      steps.push_back(whole.nsecsElapsed() / 1e6);
    };
    while (bar->value() > 0 && static_cast<int>(steps.size()) < step_limit) {
      step(bar->value() - test_seam(*window).scroll()->viewport()->height());
    }
    // The thumb dragged to the top: the first page is read at once.
    const std::size_t before_drag = turns.size();
    step(0);
    const double drag_turn =
        *std::max_element(turns.begin() + static_cast<std::ptrdiff_t>(before_drag), turns.end());
    std::vector<double> sorted = turns;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> whole_steps = steps;
    std::sort(whole_steps.begin(), whole_steps.end());
    state.counters["steps"] = static_cast<double>(steps.size());
    state.counters["longest_turn_ms"] = sorted.back();
    state.counters["p99_turn_ms"] = sorted[sorted.size() * 99 / 100];
    state.counters["median_turn_ms"] = sorted[sorted.size() / 2];
    state.counters["turns_over_16ms"] = static_cast<double>(
        std::count_if(turns.begin(), turns.end(), [](double ms) { return ms > 16.0; }));
    state.counters["turns"] = static_cast<double>(turns.size());
    state.counters["median_step_ms"] = whole_steps[whole_steps.size() / 2];
    state.counters["drag_to_top_turn_ms"] = drag_turn;
    state.counters["rss_mb"] = rss_mb();
    state.PauseTiming();
    window->new_chat();
    settle();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_LongChatFirstPaint)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// The newest 600 views of each chat and then the thumb dragged to the top, several times; and
// the 10,000-message chat read all the way to its top once (several minutes).
BENCHMARK(BM_LongChatScrollToTop)
    ->Args({10000, 600})
    ->Args({100000, 600})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LongChatScrollToTop)
    ->Name("BM_LongChatReadToTop")
    ->Args({10000, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
