/*
 * Turns JSON values into single-line text with a space after each comma and colon that separates
 * items. write_value walks the value recursively and appends to one string. Keys and strings go
 * through write_string, which repairs invalid UTF-8 before write_escaped quotes them, while
 * numbers, booleans and null are left to nlohmann.
 */
#include "backend/base/json_text.h"

#include <cstdio>

#include "backend/base/text.h"

namespace pellora::backend {
namespace {

// Escapes `s` (valid UTF-8) onto `out`: runs of plain bytes are appended in one go.
void write_escaped(std::string& out, std::string_view s) {
  out += '"';
  // Start of the run not yet copied. For a"b the 'a' is copied when the quote is met, and the 'b'
  // after the loop.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        // continue goes on with the for loop and lets the run grow. The cast keeps UTF-8 bytes
        // from 0x80 up from looking negative and being taken for control characters.
        if (static_cast<unsigned char>(c) >= 0x20) continue;
    }
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    if (escape) {
      out += escape;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

void write_string(std::string& out, std::string_view raw) {
  // Valid text, the usual case, is escaped without making a copy.
  if (is_valid_utf8(raw)) return write_escaped(out, raw);
  write_escaped(out, sanitize_utf8(raw));
}

// Bodies are bounded in depth by the request parser, so recursion here stays shallow.
template <class Json>
void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value());
      }
      out += '}';
      break;
    }
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::detail::value_t::string:
      write_string(out, value.template get_ref<const std::string&>());
      break;
    // JSON has no form for binary data, so null stands in and the output stays parseable.
    case nlohmann::detail::value_t::binary:
      out += "null";
      break;
    default:
      // Numbers, booleans and null: nlohmann's shortest round-trip form (non-finite -> null).
      out += value.dump();
  }
}

}  // namespace

// ordered_json keeps its members in insertion order, and the text follows it.
std::string to_json_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// nlohmann::json iterates its keys in sorted order, so the order of insertion does not show in the
// text.
std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Adds the surrounding quotes as well, so the caller appends a complete JSON string.
void append_json_string(std::string& out, std::string_view text) {
  write_string(out, text);
}

// Line breaks inside strings are escaped, so the one added here is the only one and each event
// takes exactly one line.
std::string ndjson(const nlohmann::ordered_json& event) {
  return to_json_text(event) + "\n";
}

}  // namespace pellora::backend
