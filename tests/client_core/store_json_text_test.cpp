// The JSON text of the store's JSON columns, and reading any JSON back.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "client/core/json_text.h"

namespace pellora::client {
namespace {

// The text is wrapped in an array and its first element taken, so a case may be any JSON value;
// malformed text leaves no element and gives an undefined value.
QJsonValue parse(const char* json) {
  return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

TEST(JsonText, WritesSeparatorsAndKeepsNonAscii) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {R"(["a","b"])", R"(["a", "b"])"},
      {R"([{"title":"T","url":"https://x"}])", R"([{"title": "T", "url": "https://x"}])"},
      {R"(["Grüße — 日本語 😀"])", R"(["Grüße — 日本語 😀"])"},
      {R"(["quote \" back \\ slash / nl \n tab \t"])",
       R"(["quote \" back \\ slash / nl \n tab \t"])"},
      {R"(["\u0001\u001f"])", R"(["\u0001\u001f"])"},
      {R"([1, 2.5, -3, true, false, null])", R"([1, 2.5, -3, true, false, null])"},
      {R"({"a":[{"b":{}}]})", R"({"a": [{"b": {}}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(parse(c.input)).toStdString(), c.expected) << c.input;
  }
}

TEST(JsonText, StringListsAndLoneSurrogates) {
  EXPECT_EQ(json_text(QStringList{}).toStdString(), "[]");
  EXPECT_EQ(json_text(QStringList{"one", "twö"}).toStdString(), R"(["one", "twö"])");
  QString lone;
  // Half of a surrogate pair has no valid UTF-8 form, so it must come out as an ASCII escape or
  // the conversion below would lose it.
  lone.append(QChar(0xD800));
  EXPECT_EQ(json_text(QStringList{lone}).toStdString(), R"(["\ud800"])");
}

// Valid JSON that is not an array, such as an object or a bare string, also counts as empty;
// elements need not be strings.
TEST(ParseJsonArray, AcceptsAnyJsonAndFallsBackToEmpty) {
  const struct {
    const char* text;
    int size;
  } cases[] = {
      {"", 0},         {"   ", 0},       {"[]", 0},        {"[\"a\",\"b\"]", 2},
      {"[1,{}]", 2},   {"not json", 0},  {"{\"a\":1}", 0}, {"[\"unterminated", 0},
      {"\"text\"", 0}, {"[ \"x\" ]", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_array(QString::fromUtf8(c.text)).size(), c.size) << c.text;
  }
  // What we write reads back the same.
  const QStringList texts{"α", "b\"c", "line\nbreak"};
  // Both sides become variant lists, so order and text are compared across the escaped quote and
  // newline.
  EXPECT_EQ(parse_json_array(json_text(texts)).toVariantList(), QVariant(texts).toList());
}

}  // namespace
}  // namespace pellora::client
