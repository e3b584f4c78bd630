#pragma once
// JSON text in the backend's own form: one line, ", " and ": " between members, non-ASCII as is,
// invalid UTF-8 replaced by U+FFFD (never throws), non-finite numbers as null.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pellora::backend {

std::string to_json_text(const nlohmann::ordered_json& value);
std::string to_json_text(const nlohmann::json& value);

// `text` as a JSON string in the same form, appended to `out`.
void append_json_string(std::string& out, std::string_view text);

// One NDJSON line: to_json_text(event) + "\n".
std::string ndjson(const nlohmann::ordered_json& event);

}  // namespace pellora::backend
