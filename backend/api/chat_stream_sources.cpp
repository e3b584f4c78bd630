// Sources and web-search calls of a finished response, gathered in walk order.
#include <string>
#include <unordered_set>

#include "backend/api/chat_stream.h"
#include "backend/base/text.h"
#include "backend/upstream/openai_client.h"

namespace pellora::backend {
namespace {

// A member read as text: a string as it is; missing, null or any other type counts as empty.
std::string member_text(const nlohmann::ordered_json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The object test lets callers pass a value of any JSON kind, such as a number or an array met
// during a walk.
bool has_type(const nlohmann::ordered_json& value, std::string_view type) {
  if (!value.is_object()) return false;
  const auto it = value.find("type");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

nlohmann::ordered_json extract_sources(const std::optional<nlohmann::ordered_json>& response) {
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  if (!response) return sources;
  std::unordered_set<std::string> seen;
  walk_values(*response, [&](const nlohmann::ordered_json& value) {
    // Once the list is full, later values return here before any of their text is copied.
    if (sources.size() >= MAX_SOURCES || !has_type(value, "url_citation")) return;
    std::string url = trim_unicode(member_text(value, "url"));
    // The first citation of a URL wins, along with its title. The comparison uses the trimmed but
    // uncut URL, so two long addresses that differ only after MAX_SOURCE_URL_CHARS both stay in
    // the list.
    if (url.empty() || !seen.insert(url).second) return;
    std::string title = trim_unicode(member_text(value, "title"));
    // A source without a usable title shows its URL, which is then cut to the shorter title limit.
    if (title.empty()) title = url;
    nlohmann::ordered_json source;
    source["title"] = cut_code_points(title, MAX_SOURCE_TITLE_CHARS);
    source["url"] = cut_code_points(url, MAX_SOURCE_URL_CHARS);
    sources.push_back(std::move(source));
  });
  return sources;
}

long long count_web_search_calls(const std::optional<nlohmann::ordered_json>& response) {
  if (!response) return 0;
  long long calls = 0;
  walk_values(*response, [&](const nlohmann::ordered_json& value) {
    // Each matching object counts, with no de-duplication and no cap, unlike the sources.
    if (has_type(value, "web_search_call")) ++calls;
  });
  return calls;
}

}  // namespace pellora::backend
