// The backend token in the real credential store (a Secret Service in a private D-Bus session,
// see scripts/with-test-session), and the in-memory fallback when there is no credential store.
#include "client/core/credential_store.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>

#include "store_test_util.h"

namespace pellora::client {
namespace {

using namespace pellora::client::testing;

constexpr const char* CHILD_FLAG = "PELLORA_STORE_CHILD";

bool secret_service_running() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
  test_app();
  auto bus = QDBusConnection::sessionBus();
  return bus.isConnected() && bus.interface() &&
         bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

#define REQUIRE_SECRET_SERVICE()                                          \
  if (qEnvironmentVariableIsSet(CHILD_FLAG)) GTEST_SKIP() << "child run"; \
  if (!secret_service_running())                                          \
  GTEST_SKIP() << "no Secret Service on the session bus; run through scripts/with-test-session"

class KeyringTest : public StoreFixture {
 protected:
  void SetUp() override {
    REQUIRE_SECRET_SERVICE();
    service = unique_service();
    StoreFixture::SetUp();
    // The fixture's store has its own service; reopen on ours so the test can read it directly.
    db = std::make_unique<Database>(path, service);
  }
  void TearDown() override {
    if (!service.isEmpty()) CredentialStore(service, QStringLiteral("backend_token")).remove();
  }
  std::optional<QString> entry() {
    return CredentialStore(service, QStringLiteral("backend_token")).read();
  }
  QString service;
};

TEST_F(KeyringTest, TokenGoesToCredentialStoreNeverToSettingsTable) {
  EXPECT_EQ(db->setting("backend_token", "fallback"), "fallback");
  EXPECT_FALSE(entry().has_value());

  const struct {
    const char* value;
    const char* expected_read;
  } cases[] = {
      {"s3cret-token", "s3cret-token"},
      {"ünïcødé ✓ token", "ünïcødé ✓ token"},
      {"", ""},  // a saved empty token reads as empty, not as the default
      {"again", "again"},
  };
  for (const auto& c : cases) {
    db->set_setting("backend_token", c.value);
    EXPECT_EQ(s(db->setting("backend_token", "fallback")), c.expected_read) << c.value;
    EXPECT_EQ(entry().value_or("<none>"), QString::fromUtf8(c.expected_read)) << c.value;
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM settings"), "0") << c.value;
  }
  EXPECT_TRUE(db->credential_store_available());

  // A new store on the same file (a restart) reads the same entry.
  db.reset();
  Database reopened(path, service);
  EXPECT_EQ(reopened.setting("backend_token"), "again");
}

TEST_F(KeyringTest, LegacyTokenRowMovesIntoCredentialStore) {
  db.reset();
  CredentialStore(service, QStringLiteral("backend_token")).write("older-entry");
  raw().exec("INSERT INTO settings(key, value) VALUES('backend_token', 'from-row')");
  raw().exec("INSERT INTO settings(key, value) VALUES('backend_url', 'http://x')");

  db = std::make_unique<Database>(path, service);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM settings WHERE key = 'backend_token'"), "0");
  EXPECT_EQ(db->setting("backend_token"), "from-row");  // replaces the older entry
  EXPECT_EQ(entry().value_or("<none>"), "from-row");
  EXPECT_EQ(db->setting("backend_url"), "http://x");  // other rows stay
}

TEST_F(KeyringTest, DirectCredentialStoreRoundTrip) {
  CredentialStore store(service, QStringLiteral("backend_token"));
  EXPECT_FALSE(store.read().has_value());
  EXPECT_TRUE(store.write("one"));
  EXPECT_EQ(store.read().value_or("<none>"), "one");
  EXPECT_TRUE(store.remove());
  EXPECT_FALSE(store.read().has_value());
  EXPECT_TRUE(store.available());
}

// --- Without a credential store: a child run of this program with a session bus that leads
// nowhere, so QtKeychain fails the way it does on a machine without a Secret Service. ---

// Runs this program's test `name` with the child flag and the bus pointing nowhere; returns its
// exit code and standard error.
std::pair<int, QString> run_child(const QString& name, const QString& db_path) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(CHILD_FLAG, "1");
  env.insert("PELLORA_CHILD_DB", db_path);
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pellora-test-bus");
  QProcess child;
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=NoCredentialStoreChild.") + name});
  if (!child.waitForFinished(60000)) {
    child.kill();
    child.waitForFinished();
    return {-1, QStringLiteral("child timed out")};
  }
  const QString err = QString::fromUtf8(child.readAllStandardError());
  const QString out = QString::fromUtf8(child.readAllStandardOutput());
  return {child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1, err + out};
}

class NoCredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsSet(CHILD_FLAG)) GTEST_SKIP() << "child run";
    test_app();
    ASSERT_TRUE(dir.isValid());
    path = dir.filePath("pellora.db");
  }
  QTemporaryDir dir;
  QString path;
};

TEST_F(NoCredentialStore, TokenLivesInMemoryWithOneWarning) {
  const auto [code, output] = run_child("TokenInMemory", path);
  ASSERT_EQ(code, 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  EXPECT_EQ(output.count("credential store is not available"), 1) << output.toStdString();
  EXPECT_EQ(RawDb(path).scalar("SELECT COUNT(*) FROM settings WHERE key = 'backend_token'"), "0");
}

TEST_F(NoCredentialStore, LegacyRowIsKeptWhenCredentialStoreRefuses) {
  {
    Database made(path, unique_service());  // creates the schema
  }
  RawDb(path).exec("INSERT INTO settings(key, value) VALUES('backend_token', 'legacy')");
  const auto [code, output] = run_child("LegacyRowKept", path);
  ASSERT_EQ(code, 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  EXPECT_EQ(RawDb(path).scalar("SELECT value FROM settings WHERE key = 'backend_token'"), "legacy");
}

// The child halves: they run only inside run_child.
class NoCredentialStoreChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qEnvironmentVariableIsSet(CHILD_FLAG)) GTEST_SKIP() << "runs as a child process only";
    test_app();
    path = qEnvironmentVariable("PELLORA_CHILD_DB");
  }
  QString path;
};

TEST_F(NoCredentialStoreChild, TokenInMemory) {
  Database db(path, unique_service());
  EXPECT_EQ(db.setting("backend_token", "default"), "default");
  EXPECT_FALSE(db.credential_store_available());
  db.set_setting("backend_token", "in-memory");
  EXPECT_EQ(db.setting("backend_token", "default"), "in-memory");
  db.set_setting("backend_token", "");
  EXPECT_EQ(db.setting("backend_token", "default"), "");
  db.set_setting("backend_url", "http://127.0.0.1:1");  // ordinary settings still work
  EXPECT_EQ(db.setting("backend_url"), "http://127.0.0.1:1");
}

TEST_F(NoCredentialStoreChild, LegacyRowKept) {
  Database db(path, unique_service());
  // The refused move leaves the row, and the value still serves this session.
  EXPECT_EQ(db.setting("backend_token", "default"), "legacy");
  EXPECT_FALSE(db.credential_store_available());
}

}  // namespace
}  // namespace pellora::client
