// The sidebar's chat list on a heavy user's store, in the real window (offscreen): the GUI
// thread's time from the input to the finished paint of the sidebar, as medians (and the
// slowest), for
//   - a keystroke in the search field (the title filter),
//   - the message results after the last key (from the key to their paint, and the GUI
//     thread's own share: listing them and painting),
//   - send, rename, pin, delete and a new answer (the whole action with its store write, and
//     the list's part alone),
//   - scrolling the list from top to bottom, one wheel step at a time.
// Stores come from the history store generator (bench/history_store.h).
// Run: build/<dir>/bench/chat_list_bench [chats messages]... (default: 1000 100000 and
// 10000 1000000). Figures are noisy on a shared machine: run it a few times.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench/history_store.h"
#include "client/core/chat_search.h"
#include "client/core/database.h"
#include "client/ui/chat_list/chat_list_view.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window.h"
#include "client/ui/window/main_window_test_seam.h"

using namespace pellora::client;

namespace {

struct Figures {
  std::vector<double> ms;
  void add(double value) { ms.push_back(value); }
  double median() {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double slowest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

void drain() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The input's own handling, the work it posted, and the sidebar painted.
double timed(PelloraMainWindow& window, const std::function<void()>& input) {
  QWidget* sidebar = test_seam(window).sidebar();
  QElapsedTimer clock;
  clock.start();
  input();
  QCoreApplication::sendPostedEvents();
  sidebar->repaint();
  return double(clock.nsecsElapsed()) / 1e6;
}

void report(const char* what, Figures& figures) {
  const double median = figures.median();
  std::printf("  %-44s median %8.2f ms  slowest %8.2f ms  (%zu runs)\n", what, median,
              figures.slowest(), figures.ms.size());
}

void bench_store(int chats, qint64 messages) {
  QTemporaryDir dir;
  pellora::bench::HistoryStoreOptions options;
  options.path = dir.filePath("history.db");
  options.chats = chats;
  options.messages = messages;
  const pellora::bench::HistoryStoreSummary summary = pellora::bench::write_history_store(options);
  std::printf("%d chats, %lld messages (%.0f MB of text; written in %.1f s, indexed in %.1f s)\n",
              summary.chats, static_cast<long long>(summary.messages),
              double(summary.text_bytes) / 1e6, summary.write_seconds, summary.index_seconds);

  Database store(options.path);
  store.set_setting("backend_url", "http://127.0.0.1:9");  // no backend: nothing answers
  QElapsedTimer opening;
  opening.start();
  PelloraMainWindow window(&store, summary.account_id);
  window.show();
  drain();
  std::printf("  window up with its list in %.1f ms\n", double(opening.nsecsElapsed()) / 1e6);
  MainWindowTestSeam seam = test_seam(window);
  QLineEdit* box = seam.search_box();
  ChatListView* list = seam.chat_list();

  // Keystrokes, typed as a person types: each key's title filter; the message search of the
  // pause after it runs between keys.
  Figures keys;
  Figures results_latency;
  Figures results_gui;
  Figures results_query;
  Figures results_typed;
  const QStringList words = {"python", "travel", "recipe", "budget", "sql", "rust"};
  for (int round = 0; round < 3; ++round) {
    for (const QString& word : words) {
      box->setFocus();
      for (const QChar c : word) {
        keys.add(timed(window, [&] { QTest::keyClick(box, c.toLatin1()); }));
        // The search of this text, waited for so the next key starts from a quiet window.
        while (seam.chat_search()->pending()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        drain();
      }
      // The results after the last key: typed at once, then waited for until painted.
      box->clear();
      drain();
      QTest::keyClicks(box, word.left(word.size() - 1));
      QElapsedTimer clock;
      clock.start();
      QTest::keyClick(box, word.back().toLatin1());
      while (seam.chat_search()->pending()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
      seam.sidebar()->repaint();
      results_latency.add(double(clock.nsecsElapsed()) / 1e6);
      // Typed at 80 ms a key: each pause starts a search, the next key stops it.
      box->clear();
      drain();
      for (const QChar c : word.left(word.size() - 1)) {
        QTest::keyClick(box, c.toLatin1());
        QElapsedTimer gap;
        gap.start();
        while (gap.elapsed() < 80) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      QElapsedTimer typed;
      typed.start();
      QTest::keyClick(box, word.back().toLatin1());
      while (seam.chat_search()->pending()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
      seam.sidebar()->repaint();
      results_typed.add(double(typed.nsecsElapsed()) / 1e6);
      // The worker's share: the query itself, on the worker's own kind of connection.
      QElapsedTimer query;
      query.start();
      const std::vector<MessageMatch> found = store.search_messages(summary.account_id, word);
      results_query.add(double(query.nsecsElapsed()) / 1e6);
      // The GUI thread's share: listing the same results again and painting them.
      results_gui.add(timed(window, [&] { seam._message_matches_found(word, found); }));
      box->clear();
      drain();
    }
  }
  report("keystroke (title filter)", keys);
  report("message results, last key to paint", results_latency);
  report("message results, typed at 80 ms a key", results_typed);
  report("message results, the query (worker thread)", results_query);
  report("message results, GUI thread", results_gui);

  // One-chat changes, each on a chat down the list so it moves.
  Figures send;
  Figures answer;
  Figures rename;
  Figures pin;
  Figures remove;
  DialogSeam::intercept();
  for (int i = 0; i < 15; ++i) {
    const QString chat = list->chat_id_at(std::min(list->count() - 1, 50 + i * 7));
    window.load_chat(chat);
    drain();
    send.add(timed(window, [&] { seam._store_user_message(QStringLiteral("One more question")); }));
    drain();
    store.add_message(chat, "assistant", "An answer.", "gpt-5.4");
    answer.add(timed(window, [&] { seam._refresh_open_chat_row(); }));
    drain();
    const QString other = list->chat_id_at(std::min(list->count() - 1, 200 + i * 11));
    DialogSeam::answer_text(QStringLiteral("Renamed %1").arg(i));
    rename.add(timed(window, [&] {
      seam._chat_menu_action(other, PelloraMainWindow::ChatMenuChoice::Rename);
    }));
    drain();
    pin.add(timed(window, [&] {
      seam._chat_menu_action(other, PelloraMainWindow::ChatMenuChoice::TogglePin);
    }));
    drain();
    DialogSeam::answer_confirmation(true);
    remove.add(timed(window, [&] {
      seam._chat_menu_action(other, PelloraMainWindow::ChatMenuChoice::Delete);
    }));
    drain();
  }
  // The list's part alone: the store changed first (untimed), then the one row updated.
  Figures renamed_row;
  Figures pinned_row;
  Figures removed_row;
  for (int i = 0; i < 15; ++i) {
    const QString other = list->chat_id_at(std::min(list->count() - 1, 300 + i * 13));
    store.update_chat(other, {{"title", QStringLiteral("Again %1").arg(i)}});
    renamed_row.add(timed(window, [&] { seam._refresh_chat_row(other); }));
    store.update_chat(other, {{"pinned", true}});
    pinned_row.add(timed(window, [&] { seam._refresh_chat_row(other); }));
    store.delete_chat(other);
    removed_row.add(timed(window, [&] { seam._refresh_chat_row(other); }));
    drain();
  }
  DialogSeam::release();
  report("send (the message stored, its row moved)", send);
  report("new answer (its row moved)", answer);
  report("rename", rename);
  report("pin", pin);
  report("delete", remove);
  report("rename, the list's part", renamed_row);
  report("pin, the list's part", pinned_row);
  report("delete, the list's part", removed_row);

  // The sidebar's paint alone, for what the figures above spend beyond it.
  Figures paint;
  for (int i = 0; i < 30; ++i) paint.add(timed(window, [] {}));
  report("the sidebar's paint alone", paint);

  // Scrolling from top to bottom by wheel steps (three rows each).
  Figures scroll;
  QScrollBar* bar = list->verticalScrollBar();
  bar->setValue(0);
  drain();
  const int step = 3 * 54;
  for (int value = step; value <= bar->maximum() && scroll.ms.size() < 2000; value += step) {
    scroll.add(timed(window, [&] { bar->setValue(value); }));
  }
  report("scroll step", scroll);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::vector<std::pair<int, qint64>> sizes;
  for (int i = 1; i + 1 < argc; i += 2) {
    sizes.emplace_back(std::atoi(argv[i]), std::atoll(argv[i + 1]));
  }
  if (sizes.empty()) sizes = {{1000, 100000}, {10000, 1000000}};
  for (const auto& [chats, messages] : sizes) bench_store(chats, messages);
  return 0;
}
