// Answers that name local files or addresses as images: each is streamed, stored and opened
// again, and no file is ever read, the window keeps turning and memory stays flat.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextFragment>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "client/ui/cards/offline_document.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/tooltip_as_read.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

using Clock = std::chrono::steady_clock;

long resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Watches the GUI thread from outside while it renders: the longest gap between two turns of
// its event loop, whether anyone opened the FIFO (a writer can open it without blocking only
// while a reader has it open; doing so also ends that reader's wait), and the resident memory.
// Memory past the guard ends the process at once, before the machine runs out.
class Watchdog {
 public:
  explicit Watchdog(std::string fifo) : _fifo(std::move(fifo)), _baseline_mb(resident_mb()) {
    _beat.store(Clock::now().time_since_epoch().count());
    _heartbeat.setInterval(10);
    QObject::connect(&_heartbeat, &QTimer::timeout,
                     [this] { _beat.store(Clock::now().time_since_epoch().count()); });
    _heartbeat.start();
    _thread = std::thread([this] { _run(); });
  }
  ~Watchdog() {
    _stop = true;
    _thread.join();
  }
  long longest_gap_ms() const { return _longest_gap_ms.load(); }
  bool fifo_opened() const { return _fifo_opened.load(); }
  long growth_mb() const { return _peak_mb.load() - _baseline_mb; }

 private:
  static constexpr long MEMORY_GUARD_MB = 1536;

  void _run() {
    while (!_stop) {
      const int fd = ::open(_fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        _fifo_opened = true;
        ::close(fd);
      }
      const auto last = Clock::time_point(Clock::duration(_beat.load()));
      const long gap =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count();
      if (gap > _longest_gap_ms) _longest_gap_ms = gap;
      const long rss = resident_mb();
      if (rss > _peak_mb) _peak_mb = rss;
      if (rss - _baseline_mb > MEMORY_GUARD_MB) {
        std::fprintf(stderr, "memory grew by %ld MB while rendering an answer\n",
                     rss - _baseline_mb);
        std::_Exit(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string _fifo;
  long _baseline_mb;
  QTimer _heartbeat;
  std::atomic<Clock::rep> _beat{0};
  std::atomic<bool> _stop{false};
  std::atomic<bool> _fifo_opened{false};
  std::atomic<long> _longest_gap_ms{0};
  std::atomic<long> _peak_mb{0};
  std::thread _thread;
};

struct HostileCase {
  const char* name;
  const char* markdown;  // {dir} stands for the folder with the FIFO and the large file
  const char* shown;     // a text the card shows in the image's place
  const char* link;      // the link the card holds there, or empty
};

const HostileCase CASES[] = {
    {"fifo", "See ![chart]({dir}/pipe) here.", "See chart here.", ""},
    {"dev_zero", "![zeros](file:///dev/zero)", "zeros", ""},
    {"large_file", "![big]({dir}/big.bin)", "big", ""},
    {"file_url", "![big](file://{dir}/big.bin \"Title\")", "big", ""},
    {"relative", "![near](big.bin) and ![pipe](./pipe)", "near and pipe", ""},
    {"in_link", "[![logo]({dir}/pipe)](https://example.com/page)", "logo", ""},
    {"web_in_link", "[![logo](https://example.com/l.png)](https://example.com/page)", "logo",
     "https://example.com/page"},
    {"in_table", "| a | b |\n|---|---|\n| ![cell]({dir}/big.bin) | **x** |", "cell", ""},
    {"web_image", "Look: ![diagram](https://example.com/d.png)", "Look: diagram",
     "https://example.com/d.png"},
    {"bold", "**![bold](file:///dev/zero)** end", "bold end", ""},
};

// The anchors in a document, in order.
QStringList anchors(const QTextDocument* document) {
  QStringList out;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().isAnchor()) out << it.fragment().charFormat().anchorHref();
    }
  }
  return out;
}

class HostileAnswerTest : public StreamingTest {
 protected:
  void SetUp() override {
    StreamingTest::SetUp();
    ASSERT_TRUE(files.isValid());
    fifo = files.filePath("pipe");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    // Sparse: large to a reader, nothing on the disk.
    QFile big(files.filePath("big.bin"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(qint64(1024) * 1024 * 1024));
    big.close();
    // Relative image paths would resolve against the working folder.
    previous_dir = QDir::currentPath();
    QDir::setCurrent(files.path());
    notify = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(notify, 0);
    ASSERT_GE(inotify_add_watch(notify, files.path().toLocal8Bit().constData(), IN_OPEN), 0);
  }

  void TearDown() override {
    if (notify >= 0) ::close(notify);
    QDir::setCurrent(previous_dir);
    StreamingTest::TearDown();
  }

  // Names of the files in the folder that were opened since the watch began.
  QStringList opened_files() {
    QStringList names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(notify, buffer, sizeof buffer);
      if (got <= 0) break;
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len > 0) names << QString::fromLocal8Bit(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

  void expect_safe_card(MessageWidget* card, const HostileCase& c) {
    ASSERT_NE(card, nullptr);
    const QTextDocument* document = card->browser()->document();
    EXPECT_EQ(image_count(document), 0);
    EXPECT_TRUE(document->toPlainText().contains(QString::fromUtf8(c.shown)))
        << document->toPlainText().toStdString();
    if (*c.link) {
      EXPECT_TRUE(anchors(document).contains(QString::fromUtf8(c.link))) << c.link;
    }
  }

  QTemporaryDir files;
  QString fifo;
  QString previous_dir;
  int notify = -1;
};

TEST_F(HostileAnswerTest, ImagesNamingFilesAreShownAsTextAndNothingIsRead) {
  open_window();
  Watchdog watchdog(fifo.toStdString());
  for (const HostileCase& c : CASES) {
    SCOPED_TRACE(c.name);
    const QString answer = QString::fromUtf8(c.markdown).replace("{dir}", files.path());
    fake.push(Reply::stream({.deltas = {answer.toStdString()}}));
    window->new_chat();
    send(QString("Case %1").arg(c.name));
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(test_seam(window).current_chat_id());
    const QString chat_id = *test_seam(window).current_chat_id();

    // Rendered at the end of the stream.
    QList<MessageWidget*> shown = cards();
    ASSERT_EQ(shown.size(), 2);
    expect_safe_card(shown[1], c);

    // Stored as it came.
    const std::vector<MessageRow> rows = store->messages(chat_id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].content, answer);

    // Opened again from the store.
    window->new_chat();
    window->load_chat(chat_id);
    settle();
    shown = cards();
    ASSERT_EQ(shown.size(), 2);
    expect_safe_card(shown[1], c);
    settle();
  }
  EXPECT_FALSE(watchdog.fifo_opened());
  EXPECT_EQ(opened_files(), QStringList{});
  // Generous: the point is that the window never stalls on a file, not how fast it draws.
  EXPECT_LT(watchdog.longest_gap_ms(), 2000);
  // Well under the 1 GiB file, above what the sanitizer build itself takes for ten answers.
  EXPECT_LT(watchdog.growth_mb(), 600);
}

// A description from the backend that reads like markup is shown as written, never rendered
// (an <img> there would have Qt read the file it names).
TEST_F(HostileAnswerTest, ModelDescriptionsArePlainTooltips) {
  RouteServer models;
  models.server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"openai_key_configured": true})", "application/json");
  });
  const std::string description = "<img src=\"file:///dev/zero\"> <b>Fast</b> & cheap";
  models.server.Get("/models", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models": [{"id": "m-one", "label": "One", "description": )" +
                        nlohmann::json(description).dump() + "}]}",
                    "application/json");
  });
  models.start();
  store->set_setting("backend_url", models.url());
  window = open_ready_window(store.get(), user_id, [&] { return models.answered("/models"); });
  ASSERT_TRUE(wait_until([&] { return test_seam(window).models().size() == 1; }));
  const QString tip = test_seam(window).model_combo()->itemData(0, Qt::ToolTipRole).toString();
  EXPECT_EQ(tooltip_as_read(tip), QString::fromStdString(description)) << tip.toStdString();
  window.reset();
}

TEST(OfflineDocumentTest, EveryResourceComesFromMemory) {
  test_app();
  OfflineTextDocument document;
  const QVariant image = document.resource(QTextDocument::ImageResource, QUrl("file:///dev/zero"));
  EXPECT_EQ(image.userType(), QMetaType::QImage);
  EXPECT_FALSE(qvariant_cast<QImage>(image).isNull());
  const QVariant sheet =
      document.resource(QTextDocument::StyleSheetResource, QUrl("file:///dev/zero"));
  EXPECT_TRUE(sheet.toByteArray().isEmpty());
}

TEST(OfflineDocumentTest, RecapCardShowsAQuestionsImageAsText) {
  test_app();
  std::unique_ptr<MessageWidget> card(
      make_recap_card(DARK, "Which one? ![the chart](file:///nonexistent/chart.png)"));
  card->show();
  card->ensure_built();
  const QTextDocument* document = card->browser()->document();
  EXPECT_EQ(image_count(document), 0);
  EXPECT_TRUE(document->toPlainText().endsWith("Which one? the chart"))
      << document->toPlainText().toStdString();
}

TEST(OfflineDocumentTest, ImageInCodeStaysLiteral) {
  test_app();
  OfflineTextDocument document;
  set_offline_markdown(&document, "`![x](/dev/zero)` and ![y](/dev/zero)",
                       QTextDocument::MarkdownDialectGitHub);
  EXPECT_EQ(image_count(&document), 0);
  EXPECT_EQ(document.toPlainText(), "![x](/dev/zero) and y");
}

}  // namespace
}  // namespace pellora::client::testing
