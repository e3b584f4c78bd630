// Writes a history store for the benches (see bench/history_store.h and bench/README.md):
//   history_store_generator --out FILE [--chats N] [--messages N] [--big-chat N] [--seed N]
//                           [--pre-index] [--email ADDRESS] [--password TEXT]
// Defaults: 1000 chats, 100000 messages, no big chat, seed 1, an indexed file of today's format,
// account bench@example.com / password123 (remembered, so the program opens straight to it).
// Prints one line of figures: chats, messages, text bytes, the big chat's id and the seconds the
// rows and the index took.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "bench/history_store.h"
#include "client/core/store_error.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: history_store_generator --out FILE [--chats N] [--messages N] "
               "[--big-chat N] [--seed N] [--pre-index] [--email ADDRESS] [--password TEXT]\n");
  return 2;
}

bool number(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the credential store's D-Bus jobs need one
  pellora::bench::HistoryStoreOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    long long n = 0;
    if (arg == "--pre-index") {
      options.pre_index = true;
    } else if (arg == "--out" && has_value) {
      options.path = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--email" && has_value) {
      options.email = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--password" && has_value) {
      options.password = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--chats" && has_value && number(argv[++i], n)) {
      options.chats = int(n);
    } else if (arg == "--messages" && has_value && number(argv[++i], n)) {
      options.messages = n;
    } else if (arg == "--big-chat" && has_value && number(argv[++i], n)) {
      options.big_chat = n;
    } else if (arg == "--seed" && has_value && number(argv[++i], n)) {
      options.seed = std::uint32_t(n);
    } else {
      return usage();
    }
  }
  if (options.path.isEmpty()) return usage();
  try {
    const auto s = pellora::bench::write_history_store(options);
    std::printf(
        "chats=%d messages=%lld text_bytes=%lld big_chat=%s write_s=%.2f index_s=%.2f%s\n",
        s.chats, static_cast<long long>(s.messages), static_cast<long long>(s.text_bytes),
        s.big_chat_id.isEmpty() ? "-" : s.big_chat_id.toUtf8().constData(), s.write_seconds,
        s.index_seconds, options.pre_index ? " (pre-index file)" : "");
  } catch (const pellora::client::StoreError& e) {
    std::fprintf(stderr, "history_store_generator: %s (%s)\n", e.message().toUtf8().constData(),
                 e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "history_store_generator: %s\n", e.what());
    return 1;
  }
  return 0;
}
