// A body read into only the part its validation needs must be refused exactly as the whole
// tree would be: the same problems, the same echoed entries and the same counts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/service/pruned_json.h"
#include "backend/service/request_records.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <class F>
ordered_json failures(F&& validate) {
  try {
    validate();
    return ordered_json::array();
  } catch (const ValidationError& e) {
    return e.detail;
  }
}

json many_keys(int n, bool descending) {
  json body = json::object();
  for (int i = 0; i < n; ++i) {
    body["k" + std::to_string(descending ? n - i : i)] = i;
  }
  return body;
}

json nested(int levels, json inner) {
  for (int i = 0; i < levels; ++i) inner = json::array({inner, i, json::object({{"x", inner}})});
  return inner;
}

struct Case {
  const char* name;
  std::string text;
};

std::vector<Case> cases() {
  json big_list = json::array();
  for (int i = 0; i < 5000; ++i) big_list.push_back({{"role", "user"}, {"content", "x"}, {"n", i}});
  json odd_entries = json::array();
  for (int i = 0; i < 300; ++i) odd_entries.push_back(json::array({i, "s", json::object()}));
  json answers = json::array();
  for (int i = 0; i < 900; ++i) answers.push_back({{"question", ""}, {"answer", i}});
  json deep_message = {{"role", nested(3, many_keys(40, false))},
                       {"content", {{"a", nested(2, 1)}, {"b", json::array({1, 2, 3})}}}};
  return {
      {"many keys in order", many_keys(20000, false).dump()},
      {"many keys, largest first", many_keys(20000, true).dump()},
      {"repeated names among many",
       R"({"k1": 1, "a": [1, 2], "zz": 0, "k2": 2, "a": {"b": 3}, "c": 4, "k3": 3, "k4": 4, "k5": 5,
           "k0": 0, "messages": "no", "messages": {"x": 1, "y": [1, 2, 3]}})"},
      {"a list past its limit", json{{"messages", big_list}, {"attachments", big_list}}.dump()},
      {"entries that are not objects", json{{"messages", odd_entries}}.dump()},
      {"containers deep inside", json{{"messages", json::array({deep_message, deep_message})},
                                      {"model", nested(4, "m")},
                                      {"attachments", json::array({nested(3, many_keys(9, true))})}}
                                     .dump()},
      {"an array body", big_list.dump()},
      {"every answer refused", json{{"original_question", ""}, {"answers", answers}}.dump()},
      {"answers past the maximum",
       json{{"original_question", "q"},
            {"answers", json::array({{{"question", "a"}, {"answer", "b"}}})},
            {"force_more", many_keys(30, true)}}
           .dump()},
  };
}

TEST(PrunedBody, RefusedExactlyAsTheWholeTree) {
  const Settings settings;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const json whole = json::parse(c.text);
    const ordered_json chat_whole = failures([&] { (void)validate_chat_request(whole, settings); });
    const ordered_json chat_pruned = failures([&] { (void)parse_chat_request(c.text, settings); });
    EXPECT_FALSE(chat_whole.empty());
    EXPECT_EQ(chat_pruned.dump(), chat_whole.dump());
    const ordered_json clarify_whole =
        failures([&] { (void)validate_clarify_request(whole, settings); });
    const ordered_json clarify_pruned =
        failures([&] { (void)parse_clarify_request(c.text, settings); });
    EXPECT_FALSE(clarify_whole.empty());
    EXPECT_EQ(clarify_pruned.dump(), clarify_whole.dump());
  }
}

TEST(PrunedBody, KeepsOnlyWhatTheRefusalShows) {
  const PrunedJson tree = parse_request_body(many_keys(50000, true).dump());
  EXPECT_EQ(tree.value.size(), 5u);
  EXPECT_EQ(tree.size_of(tree.value), 50000u);
  EXPECT_EQ(tree.value.begin().key(), "k1");

  json list = json::array();
  for (int i = 0; i < 1000; ++i) list.push_back(json::array({i}));
  const PrunedJson lists = parse_request_body(json{{"messages", list}, {"other", list}}.dump());
  EXPECT_EQ(lists.value["messages"].size(), 200u);
  EXPECT_EQ(lists.size_of(lists.value["messages"]), 1000u);
  EXPECT_EQ(lists.value["other"].size(), 5u);
  EXPECT_EQ(lists.size_of(lists.value["other"]), 1000u);
  EXPECT_EQ(lists.size_of(lists.value["other"][0]), 1u);
}

TEST(PrunedBody, TextThatIsNotJsonIsRefusedAsBefore) {
  const Settings settings;
  const auto detail = [&](const std::string& text) {
    return failures([&] { (void)parse_chat_request(text, settings); });
  };
  const std::string text = R"({"messages": [1, 2,]})";
  std::size_t where = 0;
  try {
    const json parsed = json::parse(text);
    ADD_FAILURE() << parsed.dump();
  } catch (const json::parse_error& e) {
    where = e.byte - 1;
  }
  ASSERT_GT(where, 0u);
  const ordered_json broken = detail(text);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0]["loc"], ordered_json::array({"body", where}));
  EXPECT_EQ(broken[0]["ctx"]["error"], "Invalid JSON");
  const ordered_json huge = detail(R"({"messages": 1e999})");
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0]["ctx"]["error"], "Number out of range");
  const ordered_json trailing = detail(R"({"messages": []} x)");
  ASSERT_EQ(trailing.size(), 1u);
  EXPECT_EQ(trailing[0]["ctx"]["error"], "Invalid JSON");
}

}  // namespace
}  // namespace pellora::backend
