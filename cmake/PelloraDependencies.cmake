# Every outside library comes from a Debian 12 package (scripts/bootstrap installs them).
find_package(PkgConfig REQUIRED)
# Boost.Beast and Boost.Asio (header-only) carry the backend's HTTP server.
find_package(Boost 1.74 REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
# The backend's own HTTP/2 client for the upstream's answer streams (and the tests' stand-in).
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# GET /metrics: the registry and text format only (its bundled HTTP server is not used).
pkg_check_modules(PROMETHEUS_CORE REQUIRED IMPORTED_TARGET prometheus-cpp-core)
if(PELLORA_FUZZ)
  return()
endif()
find_package(SQLite3 REQUIRED)
# Message search needs FTS5 with the trigram tokenizer (SQLite 3.34 and later; Debian 12 has
# 3.40): a store file holds the index, so every build must be able to keep it.
include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_LIBRARIES SQLite::SQLite3)
check_cxx_source_runs([=[
#include <sqlite3.h>
int main(void) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  return sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='trigram', detail=none)",
                      nullptr, nullptr, nullptr) != SQLITE_OK;
}
]=] PELLORA_SQLITE_FTS5_TRIGRAM)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT PELLORA_SQLITE_FTS5_TRIGRAM)
  message(FATAL_ERROR "SQLite lacks FTS5 with the trigram tokenizer (needs 3.34 or later)")
endif()
find_package(Qt6 REQUIRED COMPONENTS Core Network)
if(PELLORA_BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Gui Widgets)
  # Answers: md4c parses their Markdown, GNU Source-highlight colours their code blocks.
  pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
  pkg_check_modules(SRCHILITE REQUIRED IMPORTED_TARGET source-highlight)
endif()
find_package(Qt6Keychain REQUIRED)
if(PELLORA_BUILD_TESTS OR PELLORA_BUILD_BENCH)
  # cpp-httplib serves the tests only (an HTTP client and fake servers). Its Debian build is a
  # compiled library: its pkg-config flags carry the defines that fix the class layout, so they
  # must reach every user of the header.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(PELLORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  include(GoogleTest)
endif()
if(PELLORA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
