// The client's start-up values: the backend URL and token defaults, the data folder, the
// resource lookup and the icon, and the application-wide look.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QTemporaryDir>
#include <optional>

#include "client/core/client_constants.h"
#include "client/ui/app/client_app.h"
#include "client/ui/style/theme.h"

namespace pellora::client {
namespace {

// Builds the application on the first call and keeps it for the rest of the process. argc and argv
// are static because QApplication keeps referring to them after its constructor returns.
QApplication& test_app() {
  static int argc = 1;
  static char name[] = "pellora-startup-values-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old state is read in the initialiser list, before the body changes the variable. had_ is
  // kept apart from old_ because qgetenv() gives an empty array both for an unset variable and for
  // one set to nothing.
  ScopedEnv(const char* name, std::optional<QByteArray> value)
      : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    if (value) {
      qputenv(name, *value);
    } else {
      qunsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      qputenv(name_, old_);
    } else {
      qunsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals used here
  // do.
  const char* name_;
  bool had_;
  QByteArray old_;
};

// Writes one byte, which is enough for lookups that test existence but is not a usable image. A
// failed ASSERT leaves only this helper, and the calling test carries on.
void touch(const QString& path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("x");
}

TEST(StartupValues, DefaultBackendUrlDropsTrailingSlashes) {
  const char* const loopback_url = "http://127.0.0.1:8000";  // the default backend URL
  struct Case {
    QString env;  // null = unset
    const char* expected;
  };
  for (const Case& c :
       {Case{QString(), loopback_url},
        Case{QStringLiteral("http://example.test:9000/"), "http://example.test:9000"},
        Case{QStringLiteral("https://h.test/api///"), "https://h.test/api"},
        Case{QStringLiteral("http://h.test"), "http://h.test"},
        Case{QStringLiteral(" http://h.test/ "), " http://h.test/ "},
        Case{QStringLiteral(""), loopback_url}, Case{QStringLiteral("///"), loopback_url}}) {
    EXPECT_EQ(default_backend_url_from(c.env), c.expected) << c.env.toStdString();
  }
}

TEST(StartupValues, InitReadsTheEnvironmentAndCreatesTheDataFolder) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  // Neither level exists yet, so the start-up code has to create both.
  const QString data = root.filePath(QStringLiteral("nested/data"));
  ScopedEnv url("PELLORA_BACKEND_URL", QByteArray("http://10.0.0.5:8123/"));
  ScopedEnv token("PELLORA_ACCESS_TOKEN", QByteArray("  secret token "));
  ScopedEnv dir("PELLORA_DATA_DIR", data.toUtf8());
  const ClientStartupValues& values = init_client_constants();
  EXPECT_EQ(values.default_backend_url, "http://10.0.0.5:8123");
  EXPECT_EQ(DEFAULT_BACKEND_URL(), "http://10.0.0.5:8123");
  EXPECT_EQ(DEFAULT_ACCESS_TOKEN(), "  secret token ") << "the token is kept untrimmed";
  EXPECT_TRUE(QFileInfo(DATA_DIR()).isDir());
  // Canonical paths make two spellings of one folder equal, for example through a symbolic link.
  // They are empty for a missing path, so the isDir() check above is what rules out two empty
  // strings matching.
  EXPECT_EQ(QFileInfo(DATA_DIR()).canonicalFilePath(), QFileInfo(data).canonicalFilePath());
  EXPECT_EQ(DB_PATH(), QDir(DATA_DIR()).filePath(QStringLiteral("pellora.db")));

  // These guards nest over the earlier ones for the same variables. Destruction runs in reverse,
  // so the test's own values come back first and then those from before the test.
  ScopedEnv no_url("PELLORA_BACKEND_URL", std::nullopt);
  ScopedEnv no_token("PELLORA_ACCESS_TOKEN", std::nullopt);
  // The accessors change only when the environment is read again. The data folder variable is
  // still set, so this pass alters just the URL and the token.
  init_client_constants();
  EXPECT_EQ(DEFAULT_BACKEND_URL(), "http://127.0.0.1:8000");
  EXPECT_EQ(DEFAULT_ACCESS_TOKEN(), "");
}

TEST(StartupValues, IconPrefersIcoThenSvgInTheResourceFolder) {
  struct Case {
    const char* name;
    bool ico;
    bool svg;
    bool beside_ico;  // an .ico next to the executable only
    // Relative to the case's root. With no icon anywhere the result is still the .svg path in the
    // resource folder, so a returned path does not prove that the file exists.
    const char* expected;
    bool exists;
  };
  for (const Case& c :
       {Case{"both", true, true, false, "res/pellora_icon.ico", true},
        Case{"svg only", false, true, false, "res/pellora_icon.svg", true},
        Case{"ico only", true, false, false, "res/pellora_icon.ico", true},
        Case{"neither", false, false, false, "res/pellora_icon.svg", false},
        Case{"beside the executable", false, false, true, "bin/pellora_icon.ico", true}}) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's icons from deciding the next.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir(root.path()).mkpath(QStringLiteral("res"));
    QDir(root.path()).mkpath(QStringLiteral("bin"));
    if (c.ico) touch(root.filePath(QStringLiteral("res/pellora_icon.ico")));
    if (c.svg) touch(root.filePath(QStringLiteral("res/pellora_icon.svg")));
    if (c.beside_ico) touch(root.filePath(QStringLiteral("bin/pellora_icon.ico")));
    const QString path =
        icon_path_in(root.filePath(QStringLiteral("res")), root.filePath(QStringLiteral("bin")));
    EXPECT_EQ(path, root.filePath(QString::fromLatin1(c.expected)));
    EXPECT_EQ(QFileInfo::exists(path), c.exists);
  }
}

TEST(StartupValues, ResourceLookupFindsTheProgramsOwnIcons) {
  EXPECT_TRUE(QFileInfo(resource_dir()).isDir());
  EXPECT_TRUE(QFileInfo::exists(resource_path(QStringLiteral("pellora_icon.svg"))));
  EXPECT_TRUE(QFileInfo::exists(resource_path(QStringLiteral("pellora_icon.ico"))));
  EXPECT_TRUE(ICON_PATH().endsWith(QStringLiteral("pellora_icon.ico")));
  // A name with no file still yields a path inside the resource folder, not an empty string, so
  // callers have to test for existence themselves.
  const QString missing = resource_path(QStringLiteral("no_such_file.png"));
  EXPECT_FALSE(QFileInfo::exists(missing));
  EXPECT_EQ(QFileInfo(missing).absolutePath(), QFileInfo(resource_dir()).absoluteFilePath());
}

TEST(StartupValues, ApplicationLookAndIconOnlyWhenTheFileExists) {
  QApplication& app = test_app();
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());

  // The window icon belongs to the whole application, so it is cleared to make the null check
  // below depend on this call alone.
  QApplication::setWindowIcon(QIcon());
  configure_application(app, root.filePath(QStringLiteral("pellora_icon.svg")));
  EXPECT_TRUE(QApplication::windowIcon().isNull()) << "no file, no icon, no failure";
  EXPECT_EQ(app.styleSheet(), stylesheet(DARK));
  EXPECT_EQ(QApplication::font().family(), "Segoe UI");
  EXPECT_EQ(QApplication::font().pointSize(), 10);
  EXPECT_EQ(QCoreApplication::applicationName(), "Pellora");
  EXPECT_EQ(QCoreApplication::organizationName(), "Pellora");

  for (const char* name : {"pellora_icon.svg", "pellora_icon.ico"}) {
    SCOPED_TRACE(name);
    // Without this reset the .svg icon from the first pass would satisfy the null check for the
    // .ico.
    QApplication::setWindowIcon(QIcon());
    configure_application(app, resource_path(QString::fromLatin1(name)));
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    // A QIcon made from a file name can be non-null even if the image cannot be decoded, so a
    // pixmap is requested to force the actual drawing.
    EXPECT_FALSE(QApplication::windowIcon().pixmap(32, 32).isNull()) << "the icon renders";
  }
}

}  // namespace
}  // namespace pellora::client
