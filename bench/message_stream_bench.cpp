// GUI time of a live answer card: appending pieces must cost the same at the end of a long
// answer as at its start, and a long answer must stay cheap in total.
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "client/ui/cards/message_widget.h"
#include "client/ui/style/theme.h"

using pellora::client::LIGHT;
using pellora::client::MessageWidget;

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A conversation area like the main window's: a scroll area holding the cards and a stretch.
struct Conversation {
  Conversation() {
    scroll.setWidgetResizable(true);
    auto* content = new QWidget;
    layout = new QVBoxLayout(content);
    layout->addStretch();
    scroll.setWidget(content);
    scroll.resize(1100, 800);
    scroll.show();
    QCoreApplication::processEvents();
  }
  MessageWidget* live_card() {
    auto* card = new MessageWidget(LIGHT, "", "assistant", "", "gpt-5.4-mini", {}, {}, 0, true);
    layout->insertWidget(layout->count() - 1, card);
    QCoreApplication::processEvents();
    return card;
  }
  QScrollArea scroll;
  QVBoxLayout* layout = nullptr;
};

// The i-th piece of a streamed answer: a word, with a line break after every 20th.
QString word_piece(int i) {
  static const char* const words[] = {"stream",  "answer", "model", "token",  "delta",
                                      "Pellora", "card",   "text",  "layout", "line"};
  return QString::fromLatin1(words[i % 10]) + ((i + 1) % 20 == 0 ? "\n" : " ");
}

// Each piece arrives as one queued signal: one append, then one turn of the event loop.
void deliver(MessageWidget* card, const QString& piece) {
  card->append_delta(piece);
  QCoreApplication::processEvents();
}

void BM_LiveCard20000Deltas(benchmark::State& state) {
  constexpr int DELTAS = 20000;
  constexpr int WINDOW = 1000;
  double first = 0, last = 0;
  for (auto _ : state) {
    Conversation conversation;
    MessageWidget* card = conversation.live_card();
    card->begin_stream();
    const auto start = Clock::now();
    auto window_start = start;
    for (int i = 0; i < DELTAS; ++i) {
      if (i == DELTAS - WINDOW) window_start = Clock::now();
      deliver(card, word_piece(i));
      if (i == WINDOW - 1) first = ms_since(start);
    }
    last = ms_since(window_start);
    benchmark::DoNotOptimize(card->content().size());
  }
  state.counters["first_1000_ms"] = first;
  state.counters["last_1000_ms"] = last;
  state.counters["last_over_first"] = last / first;
}

void BM_Answer100000CharsIn20000Deltas(benchmark::State& state) {
  constexpr int DELTAS = 20000;
  // 5-character pieces; a paragraph break closes every 80th piece (about 400 characters).
  QList<QString> pieces;
  pieces.reserve(DELTAS);
  for (int i = 0; i < DELTAS; ++i) {
    QString piece = word_piece(i).left(4);
    while (piece.size() < 4) piece += ' ';
    piece += (i + 1) % 80 == 0 ? QChar('\n') : QChar(' ');
    pieces.append(piece);
  }
  double total = 0, finish = 0;
  for (auto _ : state) {
    Conversation conversation;
    MessageWidget* card = conversation.live_card();
    const auto start = Clock::now();
    for (const QString& piece : pieces) deliver(card, piece);
    const auto finish_start = Clock::now();
    card->finish_stream();
    QCoreApplication::processEvents();
    finish = ms_since(finish_start);
    total = ms_since(start);
    if (card->content().size() != 100000) state.SkipWithError("the answer is not 100000 chars");
  }
  state.counters["total_gui_ms"] = total;
  state.counters["finish_markdown_ms"] = finish;
}

// A stored answer holding one fenced block of 5,000 lines of Python: from making the card to
// its first paint in the conversation (its colours follow, a part per turn).
void BM_Open5000LineCodeBlock(benchmark::State& state) {
  QString answer = QStringLiteral("Here is the module:\n\n```python\n");
  for (int i = 0; i < 5000; ++i) {
    answer += QStringLiteral("def step_%1(x):  # step %1\n    return x * %1 + \"s%1\"\n").arg(i);
    ++i;
  }
  answer += QStringLiteral("```\n");
  for (auto _ : state) {
    state.PauseTiming();
    Conversation conversation;
    state.ResumeTiming();
    // As the window opens a stored chat: a light card first, built once it has its place.
    auto* card = new MessageWidget(MessageWidget::Deferred{}, LIGHT, "m1", "assistant", answer,
                                   "gpt-5.4-mini", {}, {}, 0,
                                   MessageWidget::estimated_height("assistant", answer, 1000),
                                   nullptr);
    conversation.layout->insertWidget(conversation.layout->count() - 1, card);
    card->show();
    conversation.layout->activate();
    card->ensure_built();
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(card->browser()->document()->size().height());
    state.PauseTiming();
    delete card;
    state.ResumeTiming();
  }
}

// An answer of `chars` characters that is mostly one long Python block (300 lines at 10,000
// characters, 3,000 at 100,000): coloured while it streams.
QString long_code_answer(int chars) {
  QString text = QStringLiteral("Here is the module, in full:\n\n```python\n");
  for (int n = 0; text.size() < chars - 4; ++n) {
    text += QStringLiteral("def f%1(x):  # step\n    return x * %1 + \"s\"\n").arg(n % 1000);
  }
  text.truncate(chars - 4);
  return text + QStringLiteral("\n```\n");
}

// The GUI time per piece of a streamed Markdown answer of `chars` characters in 2,000 pieces:
// paragraphs of about 400 characters, a list and a code block now and then; or, with a second
// argument of 1, one long code block.
void BM_StreamMarkdownPerPiece(benchmark::State& state) {
  const int chars = int(state.range(0));
  constexpr int PIECES = 2000;
  QString text = state.range(1) != 0 ? long_code_answer(chars) : QString();
  for (int n = 0; text.size() < chars; ++n) {
    if (n % 5 == 4) {
      text += QStringLiteral("```cpp\nint f%1(int x) {\n  return x * %1;  // twice\n}\n```\n\n").arg(n);
    } else if (n % 5 == 2) {
      text += QStringLiteral("- item **%1** with `code`\n- another item\n\n").arg(n);
    }
    QString paragraph;
    while (paragraph.size() < 400) paragraph += QStringLiteral("word%1 *em* ").arg(n);
    text += paragraph + QStringLiteral("\n\n");
  }
  text.truncate(chars);
  const int size = int(text.size());
  QList<QString> pieces;
  for (int i = 0; i < PIECES; ++i) {
    const int from = int(qint64(size) * i / PIECES);
    const int to = int(qint64(size) * (i + 1) / PIECES);
    pieces.append(text.mid(from, to - from));
  }
  double per_piece = 0;
  int coloured = 0;
  int code_lines = 0;
  for (auto _ : state) {
    Conversation conversation;
    MessageWidget* card = conversation.live_card();
    card->begin_stream();
    // Pieces arrive a millisecond apart, as from a fast model; what counts is the GUI thread's
    // own CPU time (rendering, layout, events), not the waiting between pieces.
    const double start = thread_cpu_ms();
    for (const QString& piece : pieces) {
      deliver(card, piece);
      const auto until = Clock::now() + std::chrono::milliseconds(1);
      while (Clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    per_piece = (thread_cpu_ms() - start) / PIECES;
    // Code lines shown in more than one colour before the answer ends (coloured while streaming).
    coloured = 0;
    code_lines = 0;
    const QTextDocument* document = card->browser()->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
      if (!block.blockFormat().hasProperty(QTextFormat::BlockCodeFence)) continue;
      ++code_lines;
      int fragments = 0;
      for (auto it = block.begin(); !it.atEnd(); ++it) ++fragments;
      if (fragments > 1) ++coloured;
    }
    card->finish_stream();
    QCoreApplication::processEvents();
  }
  state.counters["gui_ms_per_piece"] = per_piece;
  state.counters["code_lines_live"] = code_lines;
  state.counters["coloured_lines_live"] = coloured;
}

BENCHMARK(BM_Open5000LineCodeBlock)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StreamMarkdownPerPiece)
    ->ArgNames({"chars", "long_code"})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LiveCard20000Deltas)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Answer100000CharsIn20000Deltas)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
