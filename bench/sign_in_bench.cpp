// Signing in against the raw OpenSSL call at the same round count: the store's authenticate on
// a current row (600,000 rounds), on a first-format row (240,000 rounds, then stored again at
// 600,000), and the sign-in dialog's whole click with its hash on a helper thread.
// Run: QT_QPA_PLATFORM=offscreen build/<dir>/bench/sign_in_bench (medians of 5 repetitions).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <memory>

#include "client/core/database.h"
#include "client/core/password_hash.h"
#include "client/ui/dialogs/login_dialog.h"

using pellora::client::Database;

namespace {

const QString EMAIL = "bench@example.com";
const QString PASSWORD = "correct horse";

struct BenchStore {
  QTemporaryDir dir;
  QString path = dir.filePath("pellora.db");
  std::unique_ptr<Database> db = std::make_unique<Database>(path, "PelloraBench");
  qint64 user_id = db->create_user(EMAIL, PASSWORD, "Q", "answer");

  // Puts the account's password back into the first format.
  void make_first_format() {
    const auto hash = pellora::client::hash_secret(PASSWORD, "00112233445566778899aabbccddeeff");
    const std::string sql = "UPDATE users SET password_hash = '" + hash.digest_hex.toStdString() +
                            "', password_salt = '" + hash.salt_hex.toStdString() + "'";
    sqlite3* raw = nullptr;
    sqlite3_open(path.toUtf8().constData(), &raw);
    sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
};

void raw_pbkdf2(benchmark::State& state, int rounds) {
  const unsigned char salt[16] = {1, 2, 3};
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC("correct horse", 13, salt, sizeof salt, rounds, EVP_sha256(), 32, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_raw_openssl_pbkdf2_600000(benchmark::State& state) {
  raw_pbkdf2(state, pellora::client::CURRENT_PBKDF2_ITERATIONS);
}
BENCHMARK(BM_raw_openssl_pbkdf2_600000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_sign_in(benchmark::State& state) {
  BenchStore store;
  for (auto _ : state) benchmark::DoNotOptimize(store.db->authenticate(EMAIL, PASSWORD));
}
BENCHMARK(BM_sign_in)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_sign_in_wrong_password(benchmark::State& state) {
  BenchStore store;
  for (auto _ : state) benchmark::DoNotOptimize(store.db->authenticate(EMAIL, "wrong horse"));
}
BENCHMARK(BM_sign_in_wrong_password)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_raw_openssl_pbkdf2_240000(benchmark::State& state) {
  raw_pbkdf2(state, pellora::client::PBKDF2_ITERATIONS);
}
BENCHMARK(BM_raw_openssl_pbkdf2_240000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The one sign-in that finds a first-format row: its check, then the new 600,000-round hash.
void BM_sign_in_upgrading_first_format(benchmark::State& state) {
  BenchStore store;
  for (auto _ : state) {
    state.PauseTiming();
    store.make_first_format();
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.db->authenticate(EMAIL, PASSWORD));
  }
}
BENCHMARK(BM_sign_in_upgrading_first_format)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The dialog's click to its result, the hash on a helper thread and the event loop turning.
void BM_dialog_sign_in_click(benchmark::State& state) {
  BenchStore store;
  for (auto _ : state) {
    pellora::client::LoginDialog dialog(store.db.get());
    dialog.login_email->setText(EMAIL);
    dialog.login_password->setText(PASSWORD);
    dialog.login_button->click();
    benchmark::DoNotOptimize(dialog.result());
  }
}
BENCHMARK(BM_dialog_sign_in_click)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
