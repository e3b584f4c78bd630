/*
 * Turns an nlohmann JSON value into single-line text, with a space after each comma and colon.
 * Both to_json_text() overloads start with an empty string and hand it to write_value(), which
 * calls itself for nested values and appends to that same string. Keys and string values go
 * through write_string(), the rest through the library's dump(). ndjson() adds the newline that
 * ends an event; line breaks inside strings are escaped, so that newline is the only one.
 */
#include "backend/json_text.h"

#include <cstdio>

#include "backend/text.h"

namespace pellora::backend {
namespace {

void write_string(std::string& out, const std::string& raw) {
  // dump() throws on invalid UTF-8 by default, so strings are repaired and escaped here instead.
  const std::string s = is_valid_utf8(raw) ? raw : sanitize_utf8(raw);
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
        // be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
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
    case nlohmann::detail::value_t::binary:
      out += "null";
      break;
    default:
      // Numbers, booleans and null: nlohmann's shortest round-trip form (non-finite -> null).
      out += value.dump();
  }
}

}  // namespace

std::string to_json_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string ndjson(const nlohmann::ordered_json& event) {
  return to_json_text(event) + "\n";
}

}  // namespace pellora::backend
