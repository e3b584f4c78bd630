// A long answer streamed into the real main window, end to end: the fake Responses API server
// sends a 100,000-character answer in 20,000 deltas through the real backend and the streaming
// worker. Reported per run: the GUI thread's CPU time from "Send now" until the window is idle
// again (target: at most 2 s in all), the longest gap between ticks of a 1 ms timer on the GUI
// thread (the longest stall of the event loop), and the wall time of the whole answer.
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <benchmark/benchmark.h>
#include <time.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/server.h"
#include "backend/base/settings.h"
#include "client/core/database.h"
#include "client/core/request_workers.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/support/fake_upstream.h"

namespace {

using pellora::client::Database;
using pellora::client::DialogSeam;
using pellora::client::PelloraMainWindow;
using pellora::test_support::FakeUpstream;
using pellora::test_support::Reply;

constexpr int DELTAS = 20000;
constexpr int ANSWER_CHARACTERS = 100000;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// 20,000 pieces of 5 characters: a word and a blank, with a line break after every 20th piece.
// With `paragraphs`, every 20th piece ends a Markdown paragraph instead ("\n\n" for "\n"), as
// real answers do; without, the whole answer is one 100,000-character paragraph, the worst case
// for laying it out.
std::vector<std::string> answer_pieces(bool paragraphs) {
  static const char* const words[] = {"word", "text", "card", "line", "data"};
  std::vector<std::string> pieces;
  pieces.reserve(DELTAS);
  for (int i = 0; i < DELTAS; ++i) {
    const bool end_of_line = (i + 1) % 20 == 0;
    std::string piece = words[i % 5];
    piece += end_of_line ? (paragraphs ? "\n\n" : "\n") : " ";
    if (end_of_line && paragraphs) piece.erase(3, 1);  // keep 5 characters a piece
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// The whole program: a store, the fake upstream, a backend calling it and one window.
struct Program {
  Program() {
    if (!dir.isValid()) throw std::runtime_error("no temp folder");
    store = std::make_unique<Database>(
        dir.filePath("pellora.db"),
        QStringLiteral("PelloraBench-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    user_id = store->create_user("bench@example.com", "correct horse", "Question?", "Answer");
    pellora::backend::Settings settings;
    settings.openai_api_key = fake.api_key();
    settings.openai_base_url = fake.base_url();
    settings.max_requests_per_minute = 100000;
    backend = std::make_unique<pellora::backend::BackendServer>(settings);
    if (!backend->bind("127.0.0.1", 0)) throw std::runtime_error("backend could not bind");
    thread = std::thread([this] { backend->serve(); });
    store->set_setting("backend_url", QStringLiteral("http://127.0.0.1:%1").arg(backend->port()));
    window = std::make_unique<PelloraMainWindow>(store.get(), user_id);
    window->resize(1240, 820);
    window->show();
    QCoreApplication::processEvents();
  }
  ~Program() {
    window.reset();
    QCoreApplication::processEvents();
    backend->stop();
    thread.join();
  }

  QTemporaryDir dir;
  std::unique_ptr<Database> store;
  qint64 user_id = 0;
  FakeUpstream fake;
  std::unique_ptr<pellora::backend::BackendServer> backend;
  std::thread thread;
  std::unique_ptr<PelloraMainWindow> window;
};

Program& program() {
  static Program* instance = new Program;  // lives until the process ends
  return *instance;
}

void BM_LongAnswerIntoTheWindow(benchmark::State& state) {
  Program& p = program();
  const std::vector<std::string> pieces = answer_pieces(state.range(0) != 0);
  double cpu_total = 0, stall_max = 0, streaming_stall_max = 0, wall_total = 0, card_ms = 0;
  std::size_t received = 0;
  for (auto _ : state) {
    p.window->new_chat();
    p.fake.push(Reply::stream({.deltas = pieces}));

    // A 1 ms timer on the GUI thread; the longest gap between its ticks is the longest stall.
    QElapsedTimer clock;
    qint64 last_tick = 0;
    qint64 longest_gap = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    // Gaps that end before the last delta was handled: the stalls while the answer arrives,
    // apart from the one-time rendering of the finished answer.
    qint64 last_delta = 0;
    qint64 longest_streaming_gap = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      longest_gap = std::max(longest_gap, now - last_tick);
      if (last_delta == 0 || now <= last_delta) {
        longest_streaming_gap = std::max(longest_streaming_gap, now - last_tick);
      }
      last_tick = now;
    });
    clock.start();
    ticker.start();

    const double cpu_start = thread_cpu_seconds();
    test_seam(p.window).composer()->setPlainText("Write me a long answer");
    p.window->send_message();
    if (test_seam(p.window).current_stream()) {
      QObject::connect(test_seam(p.window).current_stream().data(),
                       &pellora::client::StreamRequestThread::delta, &ticker,
                       [&] { last_delta = clock.nsecsElapsed(); });
    }
    QDeadlineTimer deadline(120000);
    while ((test_seam(p.window).busy() || test_seam(p.window).current_stream()) &&
           !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    // The stored card's layout and the scroll that follow the answer count as well.
    QDeadlineTimer settle(100);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double cpu = thread_cpu_seconds() - cpu_start;
    ticker.stop();
    const double wall = static_cast<double>(clock.nsecsElapsed()) / 1e9;

    if (test_seam(p.window).busy()) {
      state.SkipWithError("the answer did not end within 120 s");
      return;
    }
    const auto rows = p.store->messages(*test_seam(p.window).current_chat_id());
    received = rows.empty() ? 0 : static_cast<std::size_t>(rows.back().content.size());
    if (received != static_cast<std::size_t>(ANSWER_CHARACTERS)) {
      state.SkipWithError("the stored answer does not have 100,000 characters");
      return;
    }
    // For comparison: building the stored card of this answer alone (its Markdown and layout).
    {
      QElapsedTimer card_clock;
      card_clock.start();
      auto* card = test_seam(p.window)._render_saved_message(rows.back());
      QCoreApplication::processEvents();
      card_ms = std::max(card_ms, static_cast<double>(card_clock.nsecsElapsed()) / 1e6);
      test_seam(p.window)._remove_widget(card);
    }
    cpu_total += cpu;
    stall_max = std::max(stall_max, static_cast<double>(longest_gap) / 1e6);
    streaming_stall_max =
        std::max(streaming_stall_max, static_cast<double>(longest_streaming_gap) / 1e6);
    wall_total += wall;
    state.SetIterationTime(cpu);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["gui_cpu_s"] = cpu_total / runs;
  state.counters["longest_stall_ms"] = stall_max;
  state.counters["wall_s"] = wall_total / runs;
  state.counters["stall_while_streaming_ms"] = streaming_stall_max;
  state.counters["stored_card_ms"] = card_ms;
  state.counters["chars"] = static_cast<double>(received);
}
BENCHMARK(BM_LongAnswerIntoTheWindow)
    ->ArgName("paragraphs")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  DialogSeam::intercept();  // a store warning must never open a modal box here
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
