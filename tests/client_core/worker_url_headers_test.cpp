// The URL and headers that every backend exchange is built with.
#include <gtest/gtest.h>

#include "client/core/backend_request.h"

using namespace pellora::client;

// Checks with tables of cases that _backend_url drops every slash at the end of the base before it
// appends the path, and that _headers sends the token either trimmed or not at all.
TEST(BackendUrl, TrailingSlashesCollapseToOne) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  // A base that is empty or only slashes leaves just the path, so "///" with "/health" gives
  // "/health".
  const Case cases[] = {
      {"http://127.0.0.1:8000", "/health", "http://127.0.0.1:8000/health"},
      {"http://127.0.0.1:8000/", "/models", "http://127.0.0.1:8000/models"},
      {"http://127.0.0.1:8000///", "/chat/stream", "http://127.0.0.1:8000/chat/stream"},
      {"https://pellora.example/api/", "/clarify", "https://pellora.example/api/clarify"},
      {"", "/health", "/health"},
      {"///", "/health", "/health"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_backend_url(QString::fromLatin1(c.base), QString::fromLatin1(c.path)),
              QString::fromLatin1(c.expected))
        << c.base;
  }
}

TEST(BackendHeaders, TokenHeaderOnlyForANonBlankTrimmedToken) {
  struct Case {
    QString token;
    bool present;
    QString sent;
  };
  // Trimming covers Unicode white space such as the no-break space around the sixth-row style of
  // text, but the blank inside "abc def" stays.
  const Case cases[] = {
      {"", false, {}},
      {"   ", false, {}},
      {"\t\n ", false, {}},
      {QString::fromUtf8("\u3000"), false, {}},  // Unicode white space only
      {"abc", true, "abc"},
      {"  abc def \t", true, "abc def"},
      {QString::fromUtf8("\u00a0tök\u00a0"), true, QString::fromUtf8("tök")},
  };
  for (const Case& c : cases) {
    const HeaderMap headers = _headers(c.token);
    EXPECT_EQ(headers.value("Accept"), "application/json");
    EXPECT_EQ(headers.value("Content-Type"), "application/json");
    EXPECT_EQ(headers.value("User-Agent"), "Pellora/1.3.5-prototype");
    EXPECT_EQ(headers.contains("X-Pellora-Token"), c.present) << c.token.toStdString();
    EXPECT_EQ(headers.value("X-Pellora-Token"), c.sent);
    // Three fixed headers, plus one for a token. The count would also reveal a header that was
    // added under another name.
    EXPECT_EQ(headers.size(), c.present ? 4 : 3);
  }
}
