// First start on a store from before the message search index: 1,000 chats, 100,000 messages
// (one chat of 10,000), written by history_store_generator's code as a pre-index file. Each
// repetition starts from a fresh copy of that file and measures, in this process with the real
// window (offscreen):
//   shown_ms  from opening the store to the main window shown and painted;
//   ready_ms  from opening the store to every message in the index (the background build);
//   stall_ms  the longest the GUI thread's event loop went without turning while the index was
//             built (a 5 ms timer's largest gap, less its 5 ms);
//   write_ms  the longest of the store writes the GUI thread made meanwhile (a message added
//             every 250 ms, as a send would), and idle_write_ms the same once the index is whole;
// and, for comparison, BM_IndexInOneStep: what the schema step did before the window could open
// (every message into the index in one transaction), on the same file.
// Run: build/<dir>/bench/search_index_start_bench [--messages N] (figures: the "median" rows;
// the machine is shared, so take the medians).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/history_store.h"
#include "client/core/database.h"
#include "client/core/message_index_builder.h"
#include "client/ui/window/main_window.h"

namespace {

using pellora::bench::HistoryStoreOptions;
using pellora::bench::HistoryStoreSummary;
using pellora::client::Database;
using pellora::client::PelloraMainWindow;

qint64 g_messages = 100000;
QTemporaryDir* g_dir = nullptr;
QString g_template;
HistoryStoreSummary g_summary;

void make_template() {
  if (!g_template.isEmpty()) return;
  HistoryStoreOptions options;
  options.path = g_dir->filePath(QStringLiteral("template.db"));
  options.chats = 1000;
  options.messages = g_messages;
  options.big_chat = std::min<qint64>(10000, g_messages / 10);
  options.pre_index = true;
  g_summary = pellora::bench::write_history_store(options);
  g_template = options.path;
  std::fprintf(stderr, "store: %d chats, %lld messages, %.1f MB of text, written in %.1f s\n",
               g_summary.chats, static_cast<long long>(g_summary.messages),
               double(g_summary.text_bytes) / 1e6, g_summary.write_seconds);
}

// A fresh copy of the pre-index file, its backend address one that refuses at once.
QString fresh_copy() {
  const QString path = g_dir->filePath(QStringLiteral("pellora.db"));
  QFile::remove(path);
  QFile::remove(path + "-wal");
  QFile::remove(path + "-shm");
  QFile::copy(g_template, path);
  sqlite3* db = nullptr;
  sqlite3_open(path.toUtf8().constData(), &db);
  sqlite3_exec(db,
               "INSERT INTO settings(key, value) VALUES('backend_url', 'http://127.0.0.1:9')",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

void BM_FirstStartOnPreIndexStore(benchmark::State& state) {
  make_template();
  double shown_total = 0, ready_total = 0, stall_total = 0, write_total = 0,
         idle_write_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const QString path = fresh_copy();
    state.ResumeTiming();
    QElapsedTimer clock;
    clock.start();
    auto store = std::make_unique<Database>(path, QStringLiteral("PelloraBench-index"));
    auto window = std::make_unique<PelloraMainWindow>(store.get(), g_summary.account_id);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
      state.SkipWithError("the window was not shown");
      return;
    }
    window->repaint();
    const double shown_ms = double(clock.nsecsElapsed()) / 1e6;

    qint64 stall_ns = 0;
    QElapsedTimer tick;
    tick.start();
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
      stall_ns = std::max(stall_ns, tick.nsecsElapsed());
      tick.restart();
    });
    beat.start(5);
    qint64 write_ns = 0;
    QTimer writer;
    const QString chat = store->chats(g_summary.account_id).front().id;
    QObject::connect(&writer, &QTimer::timeout, [&] {
      QElapsedTimer spent;
      spent.start();
      store->add_message(chat, QStringLiteral("user"), QStringLiteral("a question while indexing"));
      write_ns = std::max(write_ns, spent.nsecsElapsed());
    });
    writer.start(250);
    if (pellora::client::MessageIndexBuilder* builder = store->start_message_index()) {
      QEventLoop loop;
      QObject::connect(builder, &pellora::client::MessageIndexBuilder::finished, &loop,
                       &QEventLoop::quit);
      QObject::connect(builder, &pellora::client::MessageIndexBuilder::failed, &loop,
                       &QEventLoop::quit);
      QTimer::singleShot(600000, &loop, &QEventLoop::quit);
      if (!builder->ready()) loop.exec();
    }
    if (!store->message_index_ready()) {
      state.SkipWithError("the index was not ready within 10 minutes");
      return;
    }
    const double ready_ms = double(clock.nsecsElapsed()) / 1e6;
    beat.stop();
    writer.stop();
    write_total += double(write_ns) / 1e6;
    // The same writes with the index whole, for comparison.
    qint64 idle_write_ns = 0;
    for (int i = 0; i < 8; ++i) {
      QTest::qWait(50);
      QElapsedTimer spent;
      spent.start();
      store->add_message(chat, QStringLiteral("user"), QStringLiteral("a question afterwards"));
      idle_write_ns = std::max(idle_write_ns, spent.nsecsElapsed());
    }
    idle_write_total += double(idle_write_ns) / 1e6;
    state.SetIterationTime(shown_ms / 1000.0);
    shown_total += shown_ms;
    ready_total += ready_ms;
    stall_total += double(std::max<qint64>(stall_ns - 5'000'000, 0)) / 1e6;
    window.reset();
    QCoreApplication::processEvents();
    store.reset();
  }
  const double n = double(state.iterations());
  state.counters["shown_ms"] = shown_total / n;
  state.counters["ready_ms"] = ready_total / n;
  state.counters["stall_ms"] = stall_total / n;
  state.counters["write_ms"] = write_total / n;
  state.counters["idle_write_ms"] = idle_write_total / n;
}
BENCHMARK(BM_FirstStartOnPreIndexStore)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Every message into the index in one transaction, as the schema step did before the window.
void BM_IndexInOneStep(benchmark::State& state) {
  make_template();
  for (auto _ : state) {
    state.PauseTiming();
    const QString path = fresh_copy();
    {
      // The schema step marks the file; the marks go so this run does the whole fill itself.
      Database store(path, QStringLiteral("PelloraBench-index"));
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    sqlite3_busy_timeout(db, 5000);
    state.ResumeTiming();
    const int rc = sqlite3_exec(
        db,
        "BEGIN IMMEDIATE; INSERT INTO messages_fts(rowid, body) SELECT rid, body FROM "
        "messages_search_source; DELETE FROM settings WHERE key LIKE 'message_index_%'; COMMIT",
        nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
    if (rc != SQLITE_OK) {
      state.SkipWithError("the one-step fill failed");
      return;
    }
  }
}
BENCHMARK(BM_IndexInOneStep)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0) {
      g_messages = std::max(std::atoll(argv[i + 1]), 10000LL);
      for (int j = i; j + 2 < argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  g_dir = &dir;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
